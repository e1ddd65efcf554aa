#include "owndirectory.h"

#include <fcntl.h>
#include <unistd.h>

#include "filedescriptor.h"

namespace owndirectory {

bool isPrivate(const QByteArray& path) {
    // O_PATH needs no permission on the directory itself; with O_NOFOLLOW and O_DIRECTORY a
    // link at the name fails to open.
    const FileDescriptor dir(
        ::open(path.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    return dir.get() >= 0 && ::fstat(dir.get(), &info) == 0 && isPrivate(info);
}

bool isPrivate(const struct stat& info) {
    return S_ISDIR(info.st_mode) && isOwn(info) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isOwn(const struct stat& info) {
    return info.st_uid == ::geteuid();
}

}  // namespace owndirectory
