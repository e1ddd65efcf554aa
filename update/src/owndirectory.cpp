#include "owndirectory.h"

#include <sys/stat.h>
#include <unistd.h>

namespace owndirectory {

bool isPrivate(const QByteArray& path) {
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace owndirectory
