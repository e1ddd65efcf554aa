/*
 * Locks a session directory through flock on its open descriptor and passes that lock from process
 * to process as a descriptor number in the environment. One process-wide pair of locks is the
 * shared state: adoptHandedOver fills the inherited one, takeForRun moves it out if it is of the
 * wanted directory, and keep stores the run's lock. HandOver then duplicates the kept descriptor
 * for the next program.
 */
#include "sessionlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDebug>
#include <QFile>

#include "owndirectory.h"

namespace sessionlock {

namespace {

// Names the inherited descriptor in the environment of the client phase.
const char kHandOverVariable[] = "HW3_UPDATE_SESSION_FD";

struct Held {
    Lock kept;
    Lock handedOver;
};

Held& held() {
    static Held state;
    return state;
}

FileDescriptor openDirectory(const QString& dir) {
    return FileDescriptor(::open(QFile::encodeName(dir).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Device and inode together identify a directory, so a rename does not matter, while a new
// directory under the old name does not match.
bool sameFile(int a, int b) {
    struct stat first {
    }, second{};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace

Lock Lock::take(const QString& dir, Outcome* outcome) {
    FileDescriptor opened = openDirectory(dir);
    struct stat info {};
    if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0 || !owndirectory::isPrivate(info)) {
        *outcome = Outcome::NotPrivate;
        return Lock();
    }
    if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) {
        *outcome = Outcome::InUse;
        return Lock();
    }
    *outcome = Outcome::Taken;
    return Lock(std::move(opened));
}

bool Lock::isOf(const QString& dir) const {
    if (!held()) return false;
    const FileDescriptor opened = openDirectory(dir);
    return opened.get() >= 0 && sameFile(opened.get(), m_dir.get());
}

void adoptHandedOver() {
    const QByteArray value = qgetenv(kHandOverVariable);
    if (value.isNull()) return;
    // Dropped before the checks, so even a refused value is not passed on to programs started
    // later.
    qunsetenv(kHandOverVariable);
    bool ok = false;
    // Text that is no number clears ok; 0 to 2 are the standard streams and are refused below.
    const int fd = value.toInt(&ok);
    struct stat info {};
    // flock succeeds on a descriptor that shares the lock, and on no other while its holder
    // lives.
    if (!ok || fd <= STDERR_FILENO || ::fstat(fd, &info) != 0 || !owndirectory::isPrivate(info) ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        qDebug() << "Session lock: no lock in the handed-over descriptor" << value;
        return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    held().handedOver = Lock(FileDescriptor(fd));
}

Lock takeForRun(const QString& dir, Outcome* outcome) {
    Held& state = held();
    // Taking the lock afresh while the handed-over one is held would give InUse: flock treats a
    // second open of the directory as a rival, even within one process.
    if (!state.handedOver.isOf(dir)) return Lock::take(dir, outcome);
    *outcome = Outcome::Taken;
    return std::move(state.handedOver);
}

void keep(Lock lock) {
    held().kept = std::move(lock);
    held().handedOver = Lock();
}

int keptDescriptor() {
    return held().kept.descriptor();
}

// dup refers to the same open directory, so the started program shares this lock instead of
// competing for it.
HandOver::HandOver(const QProcessEnvironment& base)
    : m_inheritable(keptDescriptor() >= 0 ? ::dup(keptDescriptor()) : -1), m_environment(base) {
    if (m_inheritable.get() >= 0)
        m_environment.insert(QLatin1String(kHandOverVariable),
                             QString::number(m_inheritable.get()));
}

}  // namespace sessionlock
