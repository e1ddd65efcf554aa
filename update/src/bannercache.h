// The banner cache in the system temporary directory: the image that the window showed, as
// JPEG, in "hollerwire_banner.jpg" and its click URL, UTF-8 and percent-encoded, in
// "hollerwire_banner.txt", so that the client-phase process shows the banner the updater phase
// fetched. The directory is shared and both names are known, so the files are written and read
// only through ownfile: written over whatever another user put there, never through it, and
// taken only when they are this user's own regular files within the bounds below. Anything
// else counts as no cache. No state of its own; safe on any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "banner.h"

namespace bannercache {

// The largest image taken, cached or downloaded. A 468 x 60 banner is 84,240 bytes even as raw
// 24-bit pixels; as JPEG, pure noise takes about 19 KB at the default quality and 60 KB at the
// highest. The bound is the one the image download has, so any banner the updater took fits.
constexpr qint64 kMaxImageBytes = 270000;
// The click URL came in a reply of at most Banner::kMaxReply bytes of Latin-1, so it has at most
// 1023 characters, at most 2046 bytes as UTF-8, each byte percent-encoded in at most 3: 6138.
constexpr qint64 kMaxClickBytes = 3 * 2 * (Banner::kMaxReply - 1);

QString imagePath();
QString clickPath();

// The cached image and click URL (percent-decoded, UTF-8 up to the first NUL); true only when
// both files passed and neither the image nor the URL is empty.
bool read(QByteArray* image, QString* clickUrl);

// Replaces both files (jpeg is the encoded image). A file that cannot be written is left as
// it was.
void write(const QByteArray& jpeg, const QString& clickUrl);

// Removes both names (a link is removed, not followed).
void remove();

}  // namespace bannercache
