#include "installlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDebug>
#include <QFile>

namespace installlock {

namespace {

const char kLockName[] = "update.lock";
// Names the inherited descriptor in the environment of the client phase.
const char kHandOverVariable[] = "HW3_UPDATE_LOCK_FD";

struct Held {
    FileDescriptor lock;
    bool handedOver = false;
};

Held& held() {
    static Held state;
    return state;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A lock file no one else can hold: a regular file with no other name that only its owner may
// open.
bool onlyItsOwnerCanOpen(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && (info.st_mode & 077) == 0;
}

FileDescriptor openDirectory(const QString& dir) {
    return FileDescriptor(
        ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

FileDescriptor lockIn(const QString& dir) {
    const FileDescriptor directory = openDirectory(dir);
    struct stat directoryInfo {};
    if (directory.get() < 0 || ::fstat(directory.get(), &directoryInfo) != 0) {
        qDebug() << "Install lock: cannot open" << dir;
        return FileDescriptor();
    }
    // The run that held the lock removes the name when it ends; one that opened the file
    // before that and locks it after holds a file no longer named, so it opens the name anew.
    for (int attempt = 0; attempt < 16; ++attempt) {
        FileDescriptor file(
            ::openat(directory.get(), kLockName,
                     O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
            qDebug() << "Install lock: cannot open" << kLockName << "in" << dir;
            return FileDescriptor();
        }
        const bool ours = S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                          (info.st_uid == ::geteuid() || info.st_uid == directoryInfo.st_uid);
        if (!ours) {
            qDebug() << "Install lock: refusing" << kLockName << "in" << dir;
            return FileDescriptor();
        }
        // Root's lock file in a user's installation goes to that user, or it would lock the
        // user's own updater out after a root run that was killed.
        if (info.st_uid != directoryInfo.st_uid &&
            ::fchown(file.get(), directoryInfo.st_uid, directoryInfo.st_gid) != 0)
            qDebug() << "Install lock: keeps its owner" << kLockName << "in" << dir;
        // A mode that lets others open it (a recursive chmod of the installation) is closed.
        if ((info.st_mode & 077) != 0 && ::fchmod(file.get(), 0600) != 0) {
            qDebug() << "Install lock: others may open" << kLockName << "in" << dir;
            return FileDescriptor();
        }
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            qDebug() << "Install lock: held by another run in" << dir;
            return FileDescriptor();
        }
        struct stat named {};
        if (::fstatat(directory.get(), kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(named, info))
            return file;
    }
    qDebug() << "Install lock: the name keeps changing in" << dir;
    return FileDescriptor();
}

// The descriptor an updater phase handed over, when the environment names one that holds a
// lock file's lock. The variable is dropped at once: the programs this run starts get no lock.
FileDescriptor takeHandedOver() {
    const QByteArray value = qgetenv(kHandOverVariable);
    if (value.isNull()) return FileDescriptor();
    qunsetenv(kHandOverVariable);
    bool ok = false;
    const int fd = value.toInt(&ok);
    struct stat info {};
    // The lock is the open file's: flock succeeds on a descriptor that shares it, and on no
    // other while the handing run is still alive.
    if (!ok || fd <= STDERR_FILENO || ::fstat(fd, &info) != 0 || !onlyItsOwnerCanOpen(info) ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        qDebug() << "Install lock: no lock in the handed-over descriptor" << value;
        return FileDescriptor();
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return FileDescriptor(fd);
}

}  // namespace

bool acquire(const QString& dir) {
    FileDescriptor lock = takeHandedOver();
    if (lock.get() >= 0) {
        qDebug() << "Install lock: handed over";
    } else {
        lock = lockIn(dir);
    }
    held().lock = std::move(lock);
    held().handedOver = false;
    return held().lock.get() >= 0;
}

void release(const QString& dir) {
    const Held& state = held();
    if (state.lock.get() < 0 || state.handedOver) return;
    const FileDescriptor directory = openDirectory(dir);
    struct stat info {
    }, named{};
    if (directory.get() >= 0 && ::fstat(state.lock.get(), &info) == 0 &&
        ::fstatat(directory.get(), kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(named, info))
        ::unlinkat(directory.get(), kLockName, 0);
}

HandOver::HandOver() : m_inheritable(held().lock.get() >= 0 ? ::dup(held().lock.get()) : -1) {}

QProcessEnvironment HandOver::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (m_inheritable.get() >= 0)
        environment.insert(QLatin1String(kHandOverVariable), QString::number(m_inheritable.get()));
    return environment;
}

void HandOver::started() {
    if (m_inheritable.get() >= 0) held().handedOver = true;
}

}  // namespace installlock
