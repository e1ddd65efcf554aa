#include "installlock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "lockholders.h"

namespace installlock {

namespace {

const char kLockName[] = "update.lock";
// Names the inherited descriptor in the environment of the client phase.
const char kHandOverVariable[] = "HW3_UPDATE_LOCK_FD";
// Names the pipe end that the client phase closes once it holds the lock.
const char kTakenOverVariable[] = "HW3_UPDATE_LOCK_TAKEN_FD";
// How long the updater phase waits for the client phase to take the lock over.
const int kTakeOverWaitMs = 30000;
// Tries at a name that keeps changing under the lock (runs ending, leftovers being replaced).
const int kAttempts = 16;

struct Held {
    FileDescriptor lock;
    QString dir;  // the installation's directory, as acquire was given it
    bool handedOver = false;
};

Held& held() {
    static Held state;
    return state;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file the installation's lock may live in: a regular file of the effective user or of the
// directory's owner. One with another name too is still the lock of a run that holds it (another
// user may have linked it while it was open to them); a leftover such file is replaced.
bool isLockFileOf(const struct stat& info, const struct stat& directoryInfo) {
    return S_ISREG(info.st_mode) &&
           (info.st_uid == ::geteuid() || info.st_uid == directoryInfo.st_uid);
}

bool othersMayOpen(const struct stat& info) {
    return (info.st_mode & 077) != 0;
}

// Another name outside this run's reach (a hard link someone made while they could write the
// file) keeps the file, and whatever mode it is given later, at that name's maker's hand.
bool hasAnotherName(const struct stat& info) {
    return info.st_nlink > 1;
}

QString lockPath(const QString& dir) {
    return dir + '/' + QLatin1String(kLockName);
}

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

Result failed(const QString& why) {
    qDebug() << "Install lock:" << why;
    return {Result::Failed, why};
}

FileDescriptor openDirectory(const QString& dir) {
    return FileDescriptor(
        ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Root's lock file in a user's installation goes to that user, or it would lock the user's own
// updater out after a root run that was killed. Only for a file this run made: any other is
// left with its owner, who may not want it read by the installation's owner.
void giveToOwner(int file, const struct stat& info, const struct stat& directoryInfo) {
    if (info.st_uid != directoryInfo.st_uid &&
        ::fchown(file, directoryInfo.st_uid, directoryInfo.st_gid) != 0)
        qDebug() << "Install lock: the lock file keeps its owner";
}

struct flock wholeFile(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return range;
}

// What taking a lock file's locks found.
enum class Claim {
    Taken,    // both locks are held through the file now
    Run,      // a live run holds it
    Foreign,  // a process that is no run holds it, or none does any more
    Gone,     // the holder let go meanwhile; look again
    Error
};

// Records this process in the lock file through file, which holds the lock: a run of another user
// who finds the lock taken tells by it whether the taker /proc/locks names is this process or a
// later one that got its number. Only in a file of the installation's owner or one this run
// made: another's file (root's, moved to the lock name by the owner) keeps its content. The
// record is written before it is cut to length, so the file never reads empty meanwhile. A
// description open for reading only (as an updater from before the record hands over) records
// nothing, which leaves the taker to be told as before.
void recordTaker(int file, const struct stat& info, const struct stat& directoryInfo, bool made) {
    if (!made && info.st_uid != directoryInfo.st_uid) return;
    const lockholders::Taker taker = lockholders::self();
    if (taker.process <= 0) return;
    const QByteArray text = QByteArray::number(qlonglong(taker.process)) + ' ' +
                            QByteArray::number(taker.startTime) + '\n';
    if (::pwrite(file, text.constData(), size_t(text.size()), 0) != text.size() ||
        ::ftruncate(file, text.size()) != 0)
        qDebug() << "Install lock: this run is not recorded in the lock file:" << errorText(errno);
}

// The run the lock file names as its taker; none where it names none (a file anyone who could
// write it may have filled: a false record can only make the taker count as a run's).
lockholders::Taker recordedTaker(int file) {
    char buffer[64] = {};
    const ssize_t n = ::pread(file, buffer, sizeof buffer - 1, 0);
    const QList<QByteArray> fields = QByteArray(buffer, n > 0 ? int(n) : 0).trimmed().split(' ');
    bool processOk = false, startOk = false;
    lockholders::Taker taker;
    if (fields.size() == 2) {
        taker.process = fields[0].toLong(&processOk);
        taker.startTime = fields[1].toULongLong(&startOk);
    }
    return processOk && startOk && taker.process > 0 ? taker : lockholders::Taker();
}

// Whose a lock found taken on the file that file describes is: a run's unless this run can tell
// that no process of the installation's owner, of root or of this run's user holds it. Anyone
// else who could open the file (after a chmod, or through a description kept from then) can
// take the same locks, so the lock alone does not tell; where /proc does not tell either (a
// taker that is gone or hidden from this run), the lock is a run's: two runs at once would be
// worse than a run held off. Every run holds a flock, so a file with fcntl locks but no flock on
// it is held by no run; file, this run's description, holds no flock when asked.
Claim holderOf(int file, const struct stat& info, const struct stat& directoryInfo) {
    if (::flock(file, LOCK_EX | LOCK_NB) == 0) {
        ::flock(file, LOCK_UN);
        return Claim::Foreign;
    }
    return lockholders::mayBeHeldByAnyOf(info, {directoryInfo.st_uid, uid_t(0), ::geteuid()},
                                         recordedTaker(file))
               ? Claim::Run
               : Claim::Foreign;
}

// Takes, without waiting, the run's two locks through file, a description open for reading
// and writing: first a write lock of the open file description (fcntl F_OFD_SETLK, shared and
// inherited like the flock), then the flock, which an updater from before the write lock takes
// alone. Where the file system has no fcntl locks the flock alone decides. When either is
// taken already, the holder decides.
Claim claim(int file, const struct stat& info, const struct stat& directoryInfo, int* error) {
    struct flock mark = wholeFile(F_WRLCK);
    if (::fcntl(file, F_OFD_SETLK, &mark) != 0) {
        *error = errno;
        if (*error == EAGAIN || *error == EACCES) {
            struct flock holder = wholeFile(F_WRLCK);
            if (::fcntl(file, F_OFD_GETLK, &holder) != 0) {
                *error = errno;
                return Claim::Error;
            }
            if (holder.l_type == F_UNLCK) return Claim::Gone;
            return holderOf(file, info, directoryInfo);
        }
        qDebug() << "Install lock: no write lock on this file system:" << errorText(*error);
    }
    if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
        *error = errno;
        if (*error != EWOULDBLOCK) return Claim::Error;
        return holderOf(file, info, directoryInfo);
    }
    return Claim::Taken;
}

// Opens the file at the lock name for reading and writing, making it (mode 0600) when there is
// none; *made tells which. -1 with errno set on failure, ENOENT when the name went meanwhile.
FileDescriptor openLockFile(int directory, bool* made) {
    FileDescriptor file(::openat(
        directory, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    *made = file.get() >= 0;
    if (*made || errno != EEXIST) return file;
    return FileDescriptor(
        ::openat(directory, kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Puts a fresh lock file, locked already, in the place of the leftover at the lock name. The
// two are exchanged in one step, so the name always names a file, and a fresh one that no one
// else can take; when what came out is not the leftover (another run replaced it first), the
// two are exchanged back. *leftoverFile holds the leftover's locks when this run took them, and
// is empty when a process that is no run holds it; faults say what is wrong with the leftover,
// the weightiest first, each a clause for "which ...". Where a fresh file would be no better (the
// file system cannot narrow modes) or the exchange is not offered, a leftover this run holds is
// kept. Returns the file to hold: the fresh one or the kept leftover; none with *why empty when the
// name changed meanwhile (look again), none with *why set when the leftover cannot be replaced: one
// that is no run's and that this run could not take is then neither used nor kept, since its holder
// would keep every run out and a run beside another could not tell.
FileDescriptor replaceLeftover(int directory, const QString& dir, const struct stat& leftover,
                               const struct stat& directoryInfo, FileDescriptor* leftoverFile,
                               const QStringList& faults, QString* why) {
    const bool holdingLeftover = leftoverFile->get() >= 0;
    FileDescriptor fresh;
    QByteArray spare;
    int error = 0;
    for (int n = 0; n < kAttempts && fresh.get() < 0; ++n) {
        spare = QByteArray(kLockName) + ".new-" + QByteArray::number(::getpid()) + '-' +
                QByteArray::number(n);
        fresh = FileDescriptor(
            ::openat(directory, spare.constData(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        error = errno;
        if (fresh.get() < 0 && error != EEXIST) break;
    }
    struct stat info {};
    if (fresh.get() >= 0 && ::fstat(fresh.get(), &info) != 0) {
        error = errno;
        ::unlinkat(directory, spare.constData(), 0);
        fresh = FileDescriptor();
    }
    if (fresh.get() < 0) {
        *why = QStringLiteral("Cannot make a new update lock file in %1: %2.")
                   .arg(dir, errorText(error));
        return FileDescriptor();
    }
    if (holdingLeftover && othersMayOpen(info)) {
        ::unlinkat(directory, spare.constData(), 0);
        return std::move(*leftoverFile);
    }
    giveToOwner(fresh.get(), info, directoryInfo);
    const Claim taken = claim(fresh.get(), info, directoryInfo, &error);
    if (taken != Claim::Taken) {
        // Someone got at the fresh file first (where others may open any file): look again.
        ::unlinkat(directory, spare.constData(), 0);
        if (taken == Claim::Error)
            *why = QStringLiteral("Cannot lock a new update lock file in %1: %2.")
                       .arg(dir, errorText(error));
        return FileDescriptor();
    }
    if (::renameat2(directory, spare.constData(), directory, kLockName, RENAME_EXCHANGE) != 0) {
        error = errno;
        ::unlinkat(directory, spare.constData(), 0);
        if (error == EINVAL && holdingLeftover) {
            qDebug().noquote() << "Install lock: kept the lock file in" << dir << "which"
                               << faults.join(QLatin1String(" and "))
                               << "(the file system cannot exchange it)";
            return std::move(*leftoverFile);
        }
        if (error != ENOENT)
            *why = QStringLiteral("Cannot replace the update lock file %1, which %2: %3.")
                       .arg(lockPath(dir), faults.first(), errorText(error));
        return FileDescriptor();
    }
    struct stat out {};
    if (::fstatat(directory, spare.constData(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(out, leftover)) {
        ::unlinkat(directory, spare.constData(), 0);
        qDebug().noquote() << "Install lock: replaced the lock file in" << dir << "which"
                           << faults.join(QLatin1String(" and "));
        return fresh;
    }
    if (::renameat2(directory, spare.constData(), directory, kLockName, RENAME_EXCHANGE) == 0)
        ::unlinkat(directory, spare.constData(), 0);
    return FileDescriptor();
}

Result lockIn(int directory, const struct stat& directoryInfo, const QString& dir) {
    // The run that held the lock removes the name when it ends; one that opened the file
    // before that and locks it after holds a file no longer named, so it opens the name anew.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool made = false;
        FileDescriptor file = openLockFile(directory, &made);
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
            const int error = errno;
            if (error == ENOENT) continue;
            return failed(QStringLiteral("Cannot open the update lock file %1: %2.")
                              .arg(lockPath(dir), errorText(error)));
        }
        if (!isLockFileOf(info, directoryInfo))
            return failed(QStringLiteral("The update lock file %1 is not a plain file of this "
                                         "installation's owner.")
                              .arg(lockPath(dir)));
        if (made) giveToOwner(file.get(), info, directoryInfo);
        int error = 0;
        const Claim claimed = claim(file.get(), info, directoryInfo, &error);
        if (claimed == Claim::Run) {
            qDebug() << "Install lock: held by another run in" << dir;
            return {Result::Busy, QString()};
        }
        if (claimed == Claim::Error)
            return failed(QStringLiteral("Cannot lock the update lock file %1: %2.")
                              .arg(lockPath(dir), errorText(error)));
        if (claimed == Claim::Gone) continue;
        // No run holds it, but a description opened while others could (a recursive chmod left
        // it so, or another name lets them in again) holds it or could take it again and keep
        // every run out; a chmod would not take that description back.
        QStringList faults;
        if (claimed == Claim::Foreign) faults << QStringLiteral("a process of another user holds");
        if (othersMayOpen(info)) faults << QStringLiteral("others may open");
        if (hasAnotherName(info)) faults << QStringLiteral("has another name");
        if (!faults.isEmpty()) {
            if (claimed == Claim::Foreign) file = FileDescriptor();
            QString why;
            file = replaceLeftover(directory, dir, info, directoryInfo, &file, faults, &why);
            if (!why.isEmpty()) return failed(why);
            if (file.get() < 0 || ::fstat(file.get(), &info) != 0) continue;
        }
        struct stat named {};
        if (::fstatat(directory, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(named, info)) {
            recordTaker(file.get(), info, directoryInfo, made);
            held().lock = std::move(file);
            return {Result::Held, QString()};
        }
    }
    return failed(
        QStringLiteral("The update lock file %1 keeps being replaced.").arg(lockPath(dir)));
}

// Reads and drops a hand-over variable: the programs this run starts get none.
QByteArray takeVariable(const char* name) {
    const QByteArray value = qgetenv(name);
    if (!value.isNull()) qunsetenv(name);
    return value;
}

// The pipe end named in value, which the updater that started this process waits on until it is
// closed; none when value names no pipe end open for writing (it is then left alone).
FileDescriptor takeTakenOverSignal(const QByteArray& value) {
    bool ok = false;
    const int fd = value.toInt(&ok);
    struct stat info {};
    if (!ok || fd <= STDERR_FILENO || ::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) ||
        (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY)
        return FileDescriptor();
    return FileDescriptor(fd);
}

// The handed-over descriptor when it is one of the very file at the installation's lock name
// and the lock is held, or can be taken without waiting, through it. Anything else counts for
// nothing, another installation's locked lock file as much as a socket or a made-up number, and
// is left as it is.
FileDescriptor takeHandedOver(const QByteArray& value, int directory,
                              const struct stat& directoryInfo) {
    bool ok = false;
    const int fd = value.toInt(&ok);
    struct stat handed {};
    const auto isTheLockFile = [&] {
        struct stat named {};
        return ::fstatat(directory, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               sameFile(named, handed) && isLockFileOf(named, directoryInfo);
    };
    // Both locks are the open file's: each succeeds on a descriptor that shares it, and on no
    // other while its holder lives. A description open for reading only (as an updater before
    // the write lock hands over) carries the flock alone. The name is looked at again once
    // locked, since a holder that ended in between removed it.
    const auto markable = [&] {
        struct flock mark = wholeFile(F_WRLCK);
        return ::fcntl(fd, F_OFD_SETLK, &mark) == 0 || (errno != EAGAIN && errno != EACCES);
    };
    if (!ok || fd <= STDERR_FILENO || ::fstat(fd, &handed) != 0 || !isTheLockFile() ||
        !markable() || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !isTheLockFile()) {
        qDebug() << "Install lock: the handed-over descriptor holds no lock of this installation"
                 << value;
        return FileDescriptor();
    }
    // Recorded first, so that the taker named is never this process while the file names another.
    recordTaker(fd, handed, directoryInfo, false);
    // Made shared, the flock names this process as its taker in /proc/locks, where a run of
    // another user who may not look at this process's descriptors finds it. The exclusive flock
    // held meanwhile leaves no other beside it, so nothing gets in between.
    ::flock(fd, LOCK_SH | LOCK_NB);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return FileDescriptor(fd);
}

// Waits, at most timeoutMs, until the pipe's read end reads end of file, serving this thread's
// events meanwhile (a window's repaints, timers) but no user input, so a window stays drawn and
// nothing the user does starts anything during the wait. True at end of file.
bool awaitEndOfFile(int readEnd, int timeoutMs) {
    QEventLoop loop;
    bool ended = false;
    QSocketNotifier readable(readEnd, QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, &loop, [&] {
        char byte = 0;
        ssize_t n = 0;
        while ((n = ::read(readEnd, &byte, 1)) < 0 && errno == EINTR) {
        }
        ended = n == 0;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return ended;
}

}  // namespace

Result acquire(const QString& dir) {
    const QByteArray handedOver = takeVariable(kHandOverVariable);
    // Closed when this returns, which lets the updater that handed the lock over end.
    const FileDescriptor takenOver = takeTakenOverSignal(takeVariable(kTakenOverVariable));
    held() = Held();
    const FileDescriptor directory = openDirectory(dir);
    struct stat directoryInfo {};
    if (directory.get() < 0 || ::fstat(directory.get(), &directoryInfo) != 0) {
        const int error = errno;
        return failed(QStringLiteral("Cannot open the installation directory %1 to lock it: %2.")
                          .arg(dir, errorText(error)));
    }
    if (!handedOver.isNull()) {
        FileDescriptor lock = takeHandedOver(handedOver, directory.get(), directoryInfo);
        if (lock.get() >= 0) {
            qDebug() << "Install lock: handed over";
            held().lock = std::move(lock);
            held().dir = dir;
            return {Result::Held, QString()};
        }
    }
    const Result result = lockIn(directory.get(), directoryInfo, dir);
    if (result.held()) held().dir = dir;
    return result;
}

int heldDescriptor() {
    return held().lock.get();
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

void release() {
    if (!held().dir.isEmpty()) release(held().dir);
}

HandOver::HandOver(Receiver receiver)
    : m_inheritable(held().lock.get() >= 0 ? ::dup(held().lock.get()) : -1) {
    int ends[2] = {-1, -1};
    if (receiver == NextPhase && m_inheritable.get() >= 0 && ::pipe2(ends, O_CLOEXEC) == 0) {
        m_takenOver = FileDescriptor(ends[0]);
        m_takenOverEnd = FileDescriptor(ends[1]);
        ::fcntl(ends[1], F_SETFD, 0);
    }
}

QProcessEnvironment HandOver::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (m_inheritable.get() >= 0)
        environment.insert(QLatin1String(kHandOverVariable), QString::number(m_inheritable.get()));
    if (m_takenOverEnd.get() >= 0)
        environment.insert(QLatin1String(kTakenOverVariable),
                           QString::number(m_takenOverEnd.get()));
    return environment;
}

void HandOver::started() {
    if (m_inheritable.get() < 0) return;
    held().handedOver = true;
    if (m_takenOver.get() < 0) return;
    m_takenOverEnd = FileDescriptor();
    if (!awaitEndOfFile(m_takenOver.get(), kTakeOverWaitMs))
        qDebug() << "Install lock: the next phase did not say it took the lock over";
}

}  // namespace installlock
