#include "ownfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>

#include "filedescriptor.h"
#include "owndirectory.h"

namespace ownfile {

namespace {

// A name put aside is drawn anew while it is taken; the tries end only where renames fail for
// another reason.
const int kAsideTries = 100;

// What randomNameChars() draws from; randomNameCharsPattern() says the same.
const char kRandomNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Renames from to to unless to exists; errno EEXIST when it does.
bool renameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL) return false;
    // A file system without RENAME_NOREPLACE: checking first leaves only a name made in the
    // moment between to be replaced (a directory only when empty).
    struct stat st {};
    if (::lstat(to.constData(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

}  // namespace

bool writeAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // No byte taken without an error: nothing says why, but the file would be short.
            errno = EIO;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool replace(const QString& path, const QByteArray& bytes, mode_t mode, uid_t owner, gid_t group) {
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    bool written = false;
    int error = 0;
    {
        // mkostemp creates with O_EXCL: it neither follows a link nor opens anything there.
        FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
        if (fd.get() < 0) return false;
        // Ownership first: a change of owner may clear mode bits.
        const bool given =
            (owner == uid_t(-1) && group == gid_t(-1)) || ::fchown(fd.get(), owner, group) == 0;
        // A file system may report a write it deferred only at close.
        written = given && (mode == 0600 || ::fchmod(fd.get(), mode) == 0) &&
                  writeAll(fd.get(), bytes.constData(), bytes.size()) && fd.close();
        if (!written) error = errno;
    }
    // rename replaces the name itself; in a sticky directory it fails on another user's name
    // unless this process may remove that name anyway.
    if (written) {
        if (::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0) return true;
        error = errno;
    }
    ::unlink(temporary.constData());
    errno = error;
    return false;
}

bool read(const QString& path, qint64 limit, QByteArray* bytes) {
    struct stat info {};
    int error = 0;
    return read(path, limit, {}, bytes, &info, &error);
}

bool read(const QString& path, qint64 limit, const QVector<uid_t>& owners, QByteArray* bytes,
          struct stat* found, int* error) {
    bytes->clear();
    *found = {};
    *error = 0;
    const FileDescriptor fd(::open(QFile::encodeName(path).constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        *error = errno;
        return false;
    }
    struct stat& info = *found;
    if (::fstat(fd.get(), &info) != 0) {
        *error = errno;
        return false;
    }
    if (!S_ISREG(info.st_mode) || (!owndirectory::isOwn(info) && !owners.contains(info.st_uid)) ||
        info.st_nlink != 1 || info.st_size > limit)
        return false;
    // Room for one byte more than allowed tells a file that grew past the limit since fstat.
    QByteArray content(static_cast<int>(limit + 1), Qt::Uninitialized);
    qint64 size = 0;
    while (size < content.size()) {
        const ssize_t n =
            ::read(fd.get(), content.data() + size, static_cast<size_t>(content.size() - size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            return false;
        }
        if (n == 0) break;
        size += n;
    }
    if (size > limit) return false;
    content.truncate(static_cast<int>(size));
    *bytes = content;
    return true;
}

QString randomNameChars() {
    QString chars;
    for (int i = 0; i < kRandomNameLength; ++i)
        chars += QLatin1Char(kRandomNameAlphabet[QRandomGenerator::system()->bounded(
            int(sizeof kRandomNameAlphabet) - 1)]);
    return chars;
}

QString randomNameCharsPattern() {
    return QStringLiteral("[0-9A-Za-z]{%1}").arg(kRandomNameLength);
}

QString moveAside(const QString& path, const QString& suffix) {
    const QByteArray from = QFile::encodeName(path);
    for (int k = 0; k < kAsideTries; ++k) {
        const QString aside = path + suffix + QLatin1Char('.') + randomNameChars();
        if (renameNoReplace(from, QFile::encodeName(aside))) return aside;
        if (errno != EEXIST && errno != ENOTEMPTY) return QString();
    }
    return QString();
}

}  // namespace ownfile
