#include "ownfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

#include "filedescriptor.h"
#include "owndirectory.h"

namespace ownfile {

namespace {

bool writeAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

}  // namespace

bool replace(const QString& path, const QByteArray& bytes, mode_t mode) {
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    bool written = false;
    {
        // mkostemp creates with O_EXCL: it neither follows a link nor opens anything there.
        const FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
        if (fd.get() < 0) return false;
        written = (mode == 0600 || ::fchmod(fd.get(), mode) == 0) &&
                  writeAll(fd.get(), bytes.constData(), bytes.size());
    }
    // rename replaces the name itself; in a sticky directory it fails on another user's name
    // unless this process may remove that name anyway.
    if (written && ::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    ::unlink(temporary.constData());
    return false;
}

bool read(const QString& path, qint64 limit, QByteArray* bytes) {
    bytes->clear();
    const FileDescriptor fd(::open(QFile::encodeName(path).constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !owndirectory::isOwn(info) ||
        info.st_nlink != 1 || info.st_size > limit)
        return false;
    // Room for one byte more than allowed tells a file that grew past the limit since fstat.
    QByteArray content(static_cast<int>(limit + 1), Qt::Uninitialized);
    qint64 size = 0;
    while (size < content.size()) {
        const ssize_t n =
            ::read(fd.get(), content.data() + size, static_cast<size_t>(content.size() - size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        size += n;
    }
    if (size > limit) return false;
    content.truncate(static_cast<int>(size));
    *bytes = content;
    return true;
}

}  // namespace ownfile
