/*
 * Lets root-run tests act as a second local user, either by launching commands through setpriv or
 * by cloning a process that changes its own ids. The lock holder builds on the first way: it
 * drives a small Python child over its standard input and output, so that the file's mode can
 * change between the child's open and its lock. The lock lasts as long as that child, which the
 * holder owns and kills.
 */
#include "otheruser.h"

#include <grp.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "childprocess.h"
#include "testsupport.h"

namespace testsupport {

namespace {

// Opens argv[1] (for writing too for a write lock), says "opened", waits for a line, takes the
// lock that argv[2] names through the same description, says "locked" and keeps it until its
// standard input ends.
const char kHoldLock[] = R"(import fcntl, os, struct, sys
path, kind = sys.argv[1], sys.argv[2]
fd = os.open(path, os.O_RDWR if kind in ("ofd", "posix") else os.O_RDONLY)
print("opened", flush=True)
sys.stdin.readline()
if kind == "flock-ex":
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
elif kind == "flock-sh":
    fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
elif kind == "posix":
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
else:
    fcntl.fcntl(fd, 37, struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
print("locked", flush=True)
sys.stdin.read()
)";

// Waits for the next line the process prints; false when it ends first.
bool awaitLine(QProcess* process, const QByteArray& line) {
    // Output can arrive in pieces, so it waits for a whole line, up to 30 seconds for each piece.
    // Buffered lines are looked at first, so one printed just before the process ended still
    // counts.
    while (!process->canReadLine()) {
        if (process->state() == QProcess::NotRunning || !process->waitForReadyRead(30000))
            return false;
    }
    return process->readLine().trimmed() == line;
}

// setpriv's own options must come before the command. It refuses to change the group without being
// told what to do with the supplementary groups, and here root's are dropped.
QStringList asOtherUser(const QStringList& argv) {
    const QString id = QString::number(OtherUser::kId);
    return QStringList{"--reuid=" + id, "--regid=" + id, "--clear-groups"} + argv;
}

}  // namespace

QString OtherUser::unavailable() {
    if (::geteuid() != 0) return "acting as another user needs root";
    if (QStandardPaths::findExecutable("setpriv").isEmpty()) return "no setpriv here";
    return {};
}

bool OtherUser::shareDirectory(const QString& top, const QString& dir) {
    // Mode 0711: others may pass through these directories but not list them.
    const QFileDevice::Permissions passable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    // Climbs from the parent of dir up to top. With top /t/a and dir /t/a/b/c it changes /t/a/b,
    // then /t/a, and stops; dir itself gets its mode below.
    for (QString at = QFileInfo(dir).absolutePath(); at.startsWith(top);
         at = QFileInfo(at).absolutePath()) {
        if (!QFile::setPermissions(at, passable)) return false;
        if (at == top) break;
    }
    const QByteArray native = QFile::encodeName(dir);
    // The last step asks as the other user, since root would pass a write test whatever the modes
    // are.
    return ::chown(native.constData(), kId, kId) == 0 && ::chmod(native.constData(), 01777) == 0 &&
           run({"test", "-w", dir});
}

bool OtherUser::run(const QStringList& argv) {
    QProcess process;
    process.start("setpriv", asOtherUser(argv));
    // A command that cannot start or runs past 30 seconds gives false. The exit code means
    // something only after a normal exit, so that is checked first.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

std::unique_ptr<QProcess> OtherUser::start(const QStringList& argv) {
    return start(argv, QProcessEnvironment::systemEnvironment(), QString());
}

std::unique_ptr<QProcess> OtherUser::start(const QStringList& argv,
                                           const QProcessEnvironment& environment,
                                           const QString& workingDirectory) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(workingDirectory);
    process->start("setpriv", asOtherUser(argv));
    // The result is not null even when the start failed; callers learn of that from the process's
    // state or output, as awaitLine does.
    process->waitForStarted(10000);
    return process;
}

bool OtherUser::startWithNumber(pid_t number) {
    // Made by a child that ends at once, so what it makes is an orphan and the child is a
    // single-threaded process, where the new process may change its user.
    const ChildEnd end = runInChild([number] {
        // No byte is ever sent through this pipe; the closing of its last write end is the signal.
        int started[2] = {-1, -1};
        if (::pipe(started) != 0) return 1;
        struct clone_args args {};
        // With no flags set, clone3 copies the process as fork does. The one entry in set_tid asks
        // for the number in the current PID namespace.
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<uintptr_t>(&number);
        args.set_tid_size = 1;
        const long process = ::syscall(SYS_clone3, &args, sizeof args);
        // Zero means this is the new process. Groups and group ids change before the user id,
        // because giving up root also gives up the right to change them. It must never return into
        // the caller's code, hence _exit and the endless pause.
        if (process == 0) {
            // Dumpable again after the change of user, as a process the other user started is.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kId, kId, kId) != 0 ||
                ::setresuid(kId, kId, kId) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)
                ::_exit(1);
            ::close(started[1]);
            for (;;) ::pause();
        }
        ::close(started[1]);
        // This side's write end had to be closed first, or the read would never meet end of file.
        char byte = 0;
        // End of file once it is the other user, or has ended.
        while (process > 0 && ::read(started[0], &byte, 1) > 0) {
        }
        // End of file alone does not tell success from an early death, so the kernel is asked. The
        // leading newline ties the match to a line start, and the first value after it, the real
        // user id, must be 47913.
        const QByteArray status = readFile(QString("/proc/%1/status").arg(number));
        const int uid = status.indexOf("\nUid:");
        return process == number && uid >= 0 &&
                       status.mid(uid + 5).simplified().split(' ').value(0).toLong() == long(kId)
                   ? 0
                   : 1;
    });
    return end.exited && end.status == 0;
}

// The user id goes last, as the earlier calls need root. Setting real, effective and saved ids
// together leaves no way back. After false, some of the changes may already have been made.
bool becomeInstallOwner() {
    return ::setgroups(0, nullptr) == 0 &&
           ::setresgid(kInstallOwner, kInstallOwner, kInstallOwner) == 0 &&
           ::setresuid(kInstallOwner, kInstallOwner, kInstallOwner) == 0;
}

// GoogleTest calls this to show the parameter by name instead of dumping its bytes.
void PrintTo(const ForeignLock& lock, std::ostream* os) {
    *os << lock.name;
}

// A flock works on a descriptor opened for reading, so 0644 is enough in the first two rows. An
// fcntl write lock needs one opened for writing, hence 0666, or 0664 with the group changed.
const ForeignLock kForeignLocks[5] = {
    {"NarrowedBackExclusiveFlock", 0644, 0600, false, ForeignLock::ExclusiveFlock},
    {"NarrowedBackSharedFlock", 0644, 0600, false, ForeignLock::SharedFlock},
    {"WritableByAllOfdWriteLock", 0666, 0666, false, ForeignLock::OfdWriteLock},
    {"WritableByAllPosixWriteLock", 0666, 0666, false, ForeignLock::PosixWriteLock},
    {"GroupWritableOfdWriteLock", 0664, 0664, true, ForeignLock::OfdWriteLock},
};

ForeignLockHolder::ForeignLockHolder(const QString& path, const ForeignLock& how)
    : m_path(path), m_how(how) {}

ForeignLockHolder::~ForeignLockHolder() {
    // Null when hold() was not called or failed before starting the child. Waiting after the kill
    // means the kernel has normally dropped the lock by the time this returns.
    if (!m_process) return;
    m_process->kill();
    m_process->waitForFinished(10000);
}

bool ForeignLockHolder::hold() {
    // Indexed by ForeignLock::Kind, so the order must follow the enumerators: OfdWriteLock is 2
    // and gives "ofd".
    static const char* const kKinds[] = {"flock-ex", "flock-sh", "ofd", "posix"};
    const QByteArray native = QFile::encodeName(m_path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0) return false;
    if (m_how.groupOfOtherUser && ::chown(native.constData(), info.st_uid, OtherUser::kId) != 0)
        return false;
    if (::chmod(native.constData(), m_how.modeWhenOpened) != 0) return false;
    m_process = OtherUser::start({"/usr/bin/python3", "-c", kHoldLock, m_path, kKinds[m_how.kind]});
    if (!awaitLine(m_process.get(), "opened")) return false;
    // Permissions are checked at open, so the child's descriptor stays usable after the mode is
    // narrowed. Doing this before "opened" arrives could shut the child out.
    if (::chmod(native.constData(), m_how.modeAfter) != 0) return false;
    // The script only waits for a line and ignores its text. The write is buffered and goes out
    // while awaitLine waits.
    m_process->write("lock\n");
    // The lock calls do not block, so if the lock is taken the script ends with an error and this
    // gives false.
    return awaitLine(m_process.get(), "locked");
}

bool ForeignLockHolder::running() const {
    return m_process && m_process->state() == QProcess::Running;
}

}  // namespace testsupport
