#include "owndirectory.h"

#include <unistd.h>

namespace owndirectory {

bool isPrivate(const QByteArray& path) {
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && isOwn(info) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isOwn(const struct stat& info) {
    return info.st_uid == ::geteuid();
}

}  // namespace owndirectory
