#include "smallfilesystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>

#include "filedescriptor.h"
#include "fileroad.h"

namespace testsupport {
namespace {

// Moves this thread, and the processes it starts, into a mount namespace of its own; once.
bool ownMountNamespace(QString* why) {
    static const int error = [] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return errno;
        return 0;
    }();
    if (error != 0) *why = QString::fromLocal8Bit(std::strerror(error));
    return error == 0;
}

}  // namespace

SmallFileSystem::SmallFileSystem(const QString& dir, qint64 bytes, uid_t owner, bool othersMayPass)
    : m_dir(dir) {
    QString why;
    if (!ownMountNamespace(&why)) {
        m_unavailable = "no mount namespace of its own here: " + why;
        return;
    }
    // What the directory holds is put back on the new file system; it is held beside it, as
    // the temporary directory may be the one to mount on.
    const QTemporaryDir held(dir + ".held-XXXXXX");
    if (!QDir().mkpath(dir) || !held.isValid() ||
        !runProgram("cp", {"-a", dir + "/.", held.path() + "/"})) {
        m_unavailable = "the directory's content could not be held";
        return;
    }
    const QByteArray options = QStringLiteral("size=%1,uid=%2,gid=%2,mode=%3")
                                   .arg(bytes)
                                   .arg(owner)
                                   .arg(othersMayPass ? "0755" : "0700")
                                   .toUtf8();
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, options.constData()) !=
        0) {
        m_unavailable = "no tmpfs mount here: " + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_mounted = true;
    // The copy gives the root the held directory's owner and mode: they are set again.
    const QByteArray root = QFile::encodeName(dir);
    if (!runProgram("cp", {"-a", held.path() + "/.", dir + "/"}) ||
        ::chown(root.constData(), owner, owner) != 0 ||
        ::chmod(root.constData(), othersMayPass ? 0755 : 0700) != 0)
        m_unavailable = "the directory's content could not be put back";
}

SmallFileSystem::~SmallFileSystem() {
    if (m_mounted) ::umount2(QFile::encodeName(m_dir).constData(), MNT_DETACH);
}

qint64 SmallFileSystem::freeBytes() const {
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(m_dir).constData(), &fs) != 0) return -1;
    return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

bool SmallFileSystem::leaveFree(qint64 bytes) {
    const QByteArray filler = QFile::encodeName(m_dir + "/filler");
    ::unlink(filler.constData());
    const qint64 take = freeBytes() - bytes;
    if (take < 0) return false;
    if (take > 0) {
        const FileDescriptor fd(
            ::open(filler.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0 || ::fallocate(fd.get(), 0, 0, take) != 0) return false;
    }
    return freeBytes() == bytes;
}

}  // namespace testsupport
