// Whether a directory is under this process's user's sole control, so that nothing it finds
// or puts there can be changed by another user: checked before the updater writes into, or
// removes, a directory in the shared temporary directory. The same ownership rule decides
// which files and sockets found there count as the updater's own.
#pragma once

#include <sys/stat.h>

#include <QByteArray>

namespace owndirectory {

// True when path (in the local 8-bit encoding) is a directory, not a link to one, owned by the
// effective user, that neither its group nor others may write into. The directory is judged as
// opened (without following a link at the last name), not by a separate look-up of the name.
// The answer holds while the directory keeps its name: in a sticky directory, such as a shared
// temporary directory, only its owner can rename or remove it, so no one else can swap another
// directory in under the name afterwards.
bool isPrivate(const QByteArray& path);

// The same rule for a directory already opened: what fstat gave for it.
bool isPrivate(const struct stat& info);

// True when what info describes is owned by the effective user.
bool isOwn(const struct stat& info);

}  // namespace owndirectory
