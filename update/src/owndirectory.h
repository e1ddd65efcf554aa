// Whether a directory is under this process's user's sole control, so that nothing it finds
// or puts there can be changed by another user: checked before the updater writes into, or
// removes, a directory in the shared temporary directory. The same ownership rule decides
// which files and sockets found there count as the updater's own.
#pragma once

#include <sys/stat.h>

#include <QByteArray>

namespace owndirectory {

// True when path (in the local 8-bit encoding) is a directory, not a link to one, owned by the
// effective user, that neither its group nor others may write into.
bool isPrivate(const QByteArray& path);

// True when what info describes is owned by the effective user.
bool isOwn(const struct stat& info);

}  // namespace owndirectory
