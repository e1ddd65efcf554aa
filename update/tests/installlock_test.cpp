// The installation's lock: one holder at a time, what may lie at the lock file's name, and the
// file's removal at the end of a run that did not hand the lock over.
#include "installlock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <new>
#include <tuple>

#include "childprocess.h"
#include "filedescriptor.h"
#include "fileroad.h"
#include "otheruser.h"
#include "testsupport.h"

namespace {

using testsupport::fileMode;
using testsupport::OtherUser;
using testsupport::PlantedFile;
using testsupport::readFile;
using testsupport::runInChild;
using testsupport::writeFile;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// What another process would get now for the lock in dir; -1 when it did not say.
int kindInAnotherProcess(const QString& dir) {
    const testsupport::ChildEnd end =
        runInChild([&] { return int(installlock::acquire(dir).kind); });
    return end.exited ? end.status : -1;
}

// A process's start time in clock ticks since boot (field 22 of its stat line), 0 when unknown.
unsigned long long startTicksOf(pid_t process) {
    const QByteArray stat = readFile(QString("/proc/%1/stat").arg(process));
    const QList<QByteArray> after = stat.mid(stat.lastIndexOf(')') + 1).simplified().split(' ');
    return after.value(19).toULongLong();
}

// Returns once a process started now would get a later start time than `ticks`: the kernel
// counts them in clock ticks, so a number taken within the same tick looks like the same run.
void awaitTickAfter(unsigned long long ticks) {
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        const auto current =
            static_cast<unsigned long long>(now.tv_sec) * perSecond +
            static_cast<unsigned long long>(now.tv_nsec) / (1000000000L / perSecond);
        if (current > ticks) return;
        const struct timespec pause { 0, 1000000 };
        ::nanosleep(&pause, nullptr);
    }
}

uid_t ownerOf(const QString& path) {
    struct stat info {};
    ::lstat(native(path).constData(), &info);
    return info.st_uid;
}

ino_t inodeOf(const QString& path) {
    struct stat info {};
    ::lstat(native(path).constData(), &info);
    return info.st_ino;
}

class InstallLock : public ::testing::Test {
protected:
    QString dir() const { return m_dir.path(); }
    QString lockFile() const { return dir() + "/update.lock"; }

    QTemporaryDir m_dir;
};

TEST_F(InstallLock, OneHolderAtATimeAndAFinishedRunLeavesNoFile) {
    ASSERT_TRUE(installlock::acquire(dir()).held());
    EXPECT_EQ(fileMode(lockFile()), 0600);  // no one else may open it, and so hold it
    EXPECT_EQ(kindInAnotherProcess(dir()), installlock::Result::Busy);
    installlock::release(dir());
    EXPECT_FALSE(QFileInfo::exists(lockFile()));
    // A later run makes the file anew; the old one, still locked here, has no name to meet.
    EXPECT_EQ(kindInAnotherProcess(dir()), installlock::Result::Held);
}

TEST_F(InstallLock, HandedOverLockFileStaysForItsNewHolder) {
    ASSERT_TRUE(installlock::acquire(dir()).held());
    {
        installlock::HandOver handOver;
        const QString fd = handOver.environment().value("HW3_UPDATE_LOCK_FD");
        ASSERT_FALSE(fd.isEmpty());
        EXPECT_TRUE(QFileInfo(QString("/proc/self/fd/%1").arg(fd)).symLinkTarget() == lockFile());
        handOver.started();
    }
    installlock::release(dir());
    EXPECT_TRUE(QFileInfo::exists(lockFile()));
    EXPECT_EQ(kindInAnotherProcess(dir()), installlock::Result::Busy);
}

// The next line the process prints (the hand-over's wait serves events, so it may have been read
// in already); empty when it ends or stays silent.
QByteArray lineOf(QProcess* process) {
    while (!process->canReadLine())
        if (!process->waitForReadyRead(30000)) return {};
    return process->readLine().trimmed();
}

// The processes that /proc/locks names as takers of a flock on path's file.
QList<qint64> flockTakersOf(const QString& path) {
    const QString where = QString(":%1 ").arg(inodeOf(path));
    QList<qint64> takers;
    for (const QByteArray& line : readFile("/proc/locks").split('\n')) {
        const QStringList fields = QString::fromLatin1(line).simplified().split(' ');
        if (fields.size() > 5 && fields[1] == "FLOCK" && (fields[5] + ' ').endsWith(where))
            takers << fields[4].toLongLong();
    }
    return takers;
}

// Hands this process's lock over to a next phase that takes the lock of dir and holds it until
// its standard input ends, as the updater phase does; false when it did not start.
bool handOverTo(QProcess* next, const QString& dir) {
    installlock::HandOver handOver(installlock::HandOver::NextPhase);
    next->setProcessEnvironment(handOver.environment());
    next->start(testsupport::testToolPath(), {"take-install-lock", dir});
    if (!next->waitForStarted(10000)) return false;
    handOver.started();
    return true;
}

// The next phase takes the lock over before the updater that hands it over goes on to end: once
// started() returns, the flock names the next phase as its taker, so a run of another user who
// may look only at /proc/locks finds a live holder of the run throughout.
TEST_F(InstallLock, NextPhaseHasTakenTheLockOverWhenTheHandOverEnds) {
    ASSERT_TRUE(installlock::acquire(dir()).held());
    QProcess next;
    ASSERT_TRUE(handOverTo(&next, dir()));
    EXPECT_EQ(flockTakersOf(lockFile()), QList<qint64>{next.processId()});
    EXPECT_EQ(lineOf(&next), QByteArray::number(installlock::Result::Held));
    next.closeWriteChannel();
    EXPECT_TRUE(next.waitForFinished(30000));
}

// The wait for the next phase serves the thread's events, so the window that hands over stays
// drawn: here the next phase takes the lock over only once a timer of this thread has fired.
TEST_F(InstallLock, TheWaitForTheNextPhaseServesTheThreadsEvents) {
    ASSERT_TRUE(installlock::acquire(dir()).held());
    const QString go = dir() + "/go";
    ASSERT_EQ(::mkfifo(native(go).constData(), 0600), 0);
    bool served = false;
    QProcess next;
    {
        installlock::HandOver handOver(installlock::HandOver::NextPhase);
        next.setProcessEnvironment(handOver.environment());
        next.start("/bin/sh", {"-c", R"(read line < "$0" && exec "$1" take-install-lock "$2")", go,
                               testsupport::testToolPath(), dir()});
        ASSERT_TRUE(next.waitForStarted(10000));
        QTimer::singleShot(0, &next, [&] {
            served = true;
            const FileDescriptor fifo(::open(native(go).constData(), O_WRONLY | O_CLOEXEC));
            EXPECT_EQ(::write(fifo.get(), "go\n", 3), 3);
        });
        handOver.started();
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(flockTakersOf(lockFile()), QList<qint64>{next.processId()});
    EXPECT_EQ(lineOf(&next), QByteArray::number(installlock::Result::Held));
    next.closeWriteChannel();
    EXPECT_TRUE(next.waitForFinished(30000));
}

class PlantedLockFile : public InstallLock, public ::testing::WithParamInterface<PlantedFile> {};

// Nothing at the name but a plain file of the updater's own user counts: a link could lead the
// lock anywhere, and a file that another user made that user could hold.
TEST_P(PlantedLockFile, IsNeverTakenNorFollowed) {
    if (GetParam().needsOtherUser && !OtherUser::unavailable().isEmpty())
        GTEST_SKIP() << OtherUser::unavailable().toStdString();
    ASSERT_TRUE(GetParam().plant(lockFile()));
    const QByteArray target = readFile(dir() + "/target");
    const int targetMode = fileMode(dir() + "/target");
    const installlock::Result result = installlock::acquire(dir());
    EXPECT_EQ(result.kind, installlock::Result::Failed);
    EXPECT_TRUE(result.why.contains(lockFile())) << result.why.toStdString();
    EXPECT_EQ(readFile(dir() + "/target"), target);
    EXPECT_EQ(fileMode(dir() + "/target"), targetMode);
    EXPECT_FALSE(QFileInfo::exists(dir() + "/nowhere"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedLockFile,
    ::testing::Values(PlantedFile{"LinkToAFile", testsupport::plantLinkToAFile, false},
                      PlantedFile{"DanglingLink", testsupport::plantDanglingLink, false},
                      PlantedFile{"Directory", testsupport::plantDirectory, false},
                      PlantedFile{"Fifo", testsupport::plantFifo, false},
                      PlantedFile{"OtherUsersFile", testsupport::plantOtherUsersFile, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A chmod would not close it: a description opened before keeps its access, and can hold the
// lock. Such a file is replaced by a fresh one, whether that description holds it or not: its
// flock, or a read lock, the only fcntl lock a description open for reading can take, shows no
// run.
TEST_F(InstallLock, OwnLockFileThatOthersMayOpenIsReplacedByAFreshOne) {
    const struct {
        const char* name;
        std::function<int(int)> hold;
    } holds[] = {{"open", [](int) { return 0; }},
                 {"flock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }},
                 {"read lock", [](int fd) {
                      struct flock range {};
                      range.l_type = F_RDLCK;
                      range.l_whence = SEEK_SET;
                      return ::fcntl(fd, F_OFD_SETLK, &range);
                  }}};
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.name);
        ASSERT_TRUE(writeFile(lockFile(), ""));
        ASSERT_EQ(::chmod(native(lockFile()).constData(), 0644), 0);
        const ino_t leftover = inodeOf(lockFile());
        const FileDescriptor before(::open(native(lockFile()).constData(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(before.get(), 0);
        ASSERT_EQ(hold.hold(before.get()), 0);
        ASSERT_TRUE(installlock::acquire(dir()).held());
        EXPECT_EQ(fileMode(lockFile()), 0600);
        EXPECT_NE(inodeOf(lockFile()), leftover);
        EXPECT_EQ(kindInAnotherProcess(dir()), installlock::Result::Busy);
        EXPECT_EQ(QDir(dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{"update.lock"});  // no spare name left behind
        installlock::release(dir());
    }
}

// Whose run meets a lock in a user's installation.
enum class Runner { Owner, Root };

const char* nameOf(Runner runner) {
    return runner == Runner::Owner ? "OwnersRun" : "RootsRun";
}

using testsupport::kInstallOwner;

// For a child: becomes the runner (root stays as it is); false when it cannot.
bool become(Runner runner) {
    return runner == Runner::Root || testsupport::becomeInstallOwner();
}

class LiveRunsLockFile : public InstallLock,
                         public ::testing::WithParamInterface<std::tuple<int, Runner>> {};

// A live run's lock file that a chmod opened to others, to read or to write, while the run holds
// it is still that run's, to a run of the installation's owner, who may not look at root's
// descriptors, as much as to root's: another run neither replaces it nor, on its way out,
// removes it. The live run is root's (this process) in the owner's installation where the tests
// run as root.
TEST_P(LiveRunsLockFile, IsNeitherReplacedNorRemoved) {
    const auto [mode, runner] = GetParam();
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(native(dir()).constData(), kInstallOwner, kInstallOwner), 0);
    else if (runner == Runner::Owner)
        GTEST_SKIP() << "needs root";
    ASSERT_TRUE(installlock::acquire(dir()).held());
    ASSERT_EQ(::chmod(native(lockFile()).constData(), mode), 0);
    const ino_t held = inodeOf(lockFile());
    const testsupport::ChildEnd end = runInChild([&] {
        if (!become(runner)) return testsupport::kChildCannot;
        const installlock::Result result = installlock::acquire(dir());
        installlock::release(dir());  // as a run stopped by the single-instance probe does
        return int(result.kind);
    });
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, installlock::Result::Busy);
    EXPECT_EQ(inodeOf(lockFile()), held);
    EXPECT_EQ(fileMode(lockFile()), mode);
    EXPECT_EQ(QDir(dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"update.lock"});
    installlock::release(dir());
    EXPECT_FALSE(QFileInfo::exists(lockFile()));
}

INSTANTIATE_TEST_SUITE_P(OpenToOthers, LiveRunsLockFile,
                         ::testing::Combine(::testing::Values(0644, 0666),
                                            ::testing::Values(Runner::Owner, Runner::Root)),
                         [](const auto& info) {
                             return QString::number(std::get<0>(info.param), 8).toStdString() +
                                    "_" + nameOf(std::get<1>(info.param));
                         });

class ForeignLockOnALeftover
    : public InstallLock,
      public ::testing::WithParamInterface<std::tuple<testsupport::ForeignLock, Runner>> {};

// A process of a user who is neither the installation's owner nor root holds no run's lock,
// whatever lock it took and however it came to open the file: the leftover is replaced by a
// fresh file, which this run holds, and the other user's process is left as it is.
TEST_P(ForeignLockOnALeftover, IsReplacedAndTheRunGoesOn) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    const auto& [how, runner] = GetParam();
    ASSERT_EQ(::chown(native(dir()).constData(), kInstallOwner, kInstallOwner), 0);
    ASSERT_EQ(::chmod(native(dir()).constData(), 0755), 0);
    ASSERT_TRUE(writeFile(lockFile(), ""));  // as a killed run leaves it
    ASSERT_EQ(::chown(native(lockFile()).constData(), kInstallOwner, kInstallOwner), 0);
    const ino_t leftover = inodeOf(lockFile());
    testsupport::ForeignLockHolder holder(lockFile(), how);
    ASSERT_TRUE(holder.hold());

    const testsupport::ChildEnd end = runInChild([&] {
        if (!become(runner)) return testsupport::kChildCannot;
        const installlock::Result result = installlock::acquire(dir());
        if (!result.why.isEmpty()) ::fprintf(stderr, "%s\n", qPrintable(result.why));
        return int(result.kind);
    });
    ASSERT_TRUE(end.exited);
    ASSERT_NE(end.status, testsupport::kChildCannot);
    EXPECT_EQ(end.status, installlock::Result::Held);
    EXPECT_NE(inodeOf(lockFile()), leftover);
    EXPECT_EQ(fileMode(lockFile()), 0600);
    EXPECT_EQ(ownerOf(lockFile()), kInstallOwner);
    EXPECT_TRUE(holder.running());
    EXPECT_EQ(QDir(dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"update.lock"});
}

INSTANTIATE_TEST_SUITE_P(OtherUser, ForeignLockOnALeftover,
                         ::testing::Combine(::testing::ValuesIn(testsupport::kForeignLocks),
                                            ::testing::Values(Runner::Owner, Runner::Root)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Runner::Owner ? "_OwnersRun"
                                                                              : "_RootsRun");
                         });

// Where this run cannot see root's live run in /proc (mounted with hidepid=2, or of a pid
// namespace of its own), the lock that run took, which /proc/locks names or does not list at
// all, is still a run's to the owner's run: it ends at once and leaves the file as it is.
struct Hiding {
    const char* name;
    bool ownPidNamespace;  // otherwise /proc with hidepid=2 in a mount namespace of its own
};

void PrintTo(const Hiding& hiding, std::ostream* os) {
    *os << hiding.name;
}

class HiddenLiveRun : public InstallLock, public ::testing::WithParamInterface<Hiding> {};

TEST_P(HiddenLiveRun, KeepsTheOwnersRunOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chown(native(dir()).constData(), kInstallOwner, kInstallOwner), 0);
    ASSERT_TRUE(installlock::acquire(dir()).held());
    const ino_t held = inodeOf(lockFile());
    const pid_t liveRun = ::getpid();
    const bool ownPidNamespace = GetParam().ownPidNamespace;
    const testsupport::ChildEnd end = runInChild([&] {
        if (::unshare(CLONE_NEWNS | (ownPidNamespace ? CLONE_NEWPID : 0)) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return testsupport::kChildCannot;
        const auto ownersRun = [&] {
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                        ownPidNamespace ? nullptr : "hidepid=2") != 0 ||
                !become(Runner::Owner))
                return testsupport::kChildCannot;
            // The live run is out of sight here.
            if (QFileInfo::exists(QString("/proc/%1/status").arg(liveRun)) ||
                (ownPidNamespace && ::getpid() != 1))
                return testsupport::kChildCannot;
            return int(installlock::acquire(dir()).kind);
        };
        if (!ownPidNamespace) return ownersRun();
        const testsupport::ChildEnd inner = runInChild(ownersRun);
        return inner.exited ? inner.status : testsupport::kChildCannot;
    });
    ASSERT_TRUE(end.exited);
    if (end.status == testsupport::kChildCannot) GTEST_SKIP() << "cannot hide processes here";
    EXPECT_EQ(end.status, installlock::Result::Busy);
    EXPECT_EQ(inodeOf(lockFile()), held);
    EXPECT_EQ(QDir(dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"update.lock"});
}

INSTANTIATE_TEST_SUITE_P(ProcHides, HiddenLiveRun,
                         ::testing::Values(Hiding{"HidePid", false},
                                           Hiding{"OwnPidNamespace", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Root's run is killed while what its install command started runs on and holds the lock it
// inherited; /proc/locks still names the killed run as the lock's taker, and a process of another
// user then gets that run's number. The owner's run, which may not look at root's descriptors,
// still ends at once and leaves the file as it is; once what the killed run left has ended, the
// owner's run gets the lock.
TEST_F(InstallLock, AKilledTakersNumberTakenByAnotherUserKeepsTheOwnersRunOut) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_EQ(::chown(native(dir()).constData(), kInstallOwner, kInstallOwner), 0);
    struct Seen {
        int takersBeforeTheKill = 0, takersAfter = 0;
        int ownersRun = -1, laterRun = -1;
        bool fileKept = false;
    };
    auto* seen = static_cast<Seen*>(
        ::mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(seen, MAP_FAILED);
    new (seen) Seen;
    const auto ownersRun = [&] {
        const testsupport::ChildEnd end = runInChild([&] {
            if (!become(Runner::Owner)) return testsupport::kChildCannot;
            return int(installlock::acquire(dir()).kind);
        });
        return end.exited ? end.status : -1;
    };
    // Single-threaded, and the reaper of what the killed run leaves.
    const testsupport::ChildEnd end = runInChild([&] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return testsupport::kChildCannot;
        int ready[2] = {-1, -1};
        if (::pipe(ready) != 0) return testsupport::kChildCannot;
        const pid_t run = ::fork();
        if (run == 0) {
            if (!installlock::acquire(dir()).held()) ::_exit(1);
            // As an install command's child: it inherits the lock and outlives the run.
            const pid_t left = ::fork();
            if (left == 0)
                for (;;) ::pause();
            if (::write(ready[1], &left, sizeof left) != sizeof left) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        pid_t left = -1;
        if (run < 0 || ::read(ready[0], &left, sizeof left) != sizeof left) return 1;
        seen->takersBeforeTheKill = int(flockTakersOf(lockFile()).count(run));
        const unsigned long long runStarted = startTicksOf(run);
        ::kill(run, SIGKILL);
        ::waitpid(run, nullptr, 0);
        // A process of another user that takes the number later, as one would in the field.
        awaitTickAfter(runStarted);

        const bool taken = OtherUser::startWithNumber(run);
        const auto endLeft = [&] {
            ::kill(left, SIGKILL);
            ::waitpid(left, nullptr, 0);
        };
        if (!taken) {
            endLeft();
            return testsupport::kChildCannot;
        }
        seen->takersAfter = int(flockTakersOf(lockFile()).count(run));

        const ino_t held = inodeOf(lockFile());
        seen->ownersRun = ownersRun();
        seen->fileKept = inodeOf(lockFile()) == held;
        endLeft();
        seen->laterRun = ownersRun();
        ::kill(run, SIGKILL);  // the other user's process, adopted here
        ::waitpid(run, nullptr, 0);
        return 0;
    });
    ASSERT_TRUE(end.exited);
    if (end.status == testsupport::kChildCannot)
        GTEST_SKIP() << "cannot make a process with a chosen number here";
    ASSERT_EQ(end.status, 0);
    // The killed run's number, as /proc/locks names the taker, is the other user's process now.
    EXPECT_EQ(seen->takersBeforeTheKill, 1);
    EXPECT_EQ(seen->takersAfter, 1);
    EXPECT_EQ(seen->ownersRun, installlock::Result::Busy);
    EXPECT_TRUE(seen->fileKept);
    EXPECT_EQ(seen->laterRun, installlock::Result::Held);
    ::munmap(seen, sizeof(Seen));
}

// Another user who could write the lock file (0666 after a chmod) linked it into a directory of
// theirs, and the owner narrowed it back. The other name keeps the file at their hand whatever
// mode it gets later: a leftover such file is put aside as others are (their name keeps the old
// file) and the run goes on; a live run's file is still its own, through its hand-over too.
class LinkedLockFile : public InstallLock {
protected:
    // Makes dir the owner's with a directory of the other user's in it; false when it cannot.
    bool share() {
        return ::chown(native(dir()).constData(), kInstallOwner, kInstallOwner) == 0 &&
               ::chmod(native(dir()).constData(), 0711) == 0 && QDir().mkdir(theirs()) &&
               ::chown(native(theirs()).constData(), OtherUser::kId, OtherUser::kId) == 0;
    }
    // The other user links the lock file while it is open to them; its owner narrows it back.
    bool linkAsTheOtherUser() {
        return ::chmod(native(lockFile()).constData(), 0666) == 0 &&
               OtherUser::run({"ln", lockFile(), theirLink()}) &&
               ::chmod(native(lockFile()).constData(), 0600) == 0;
    }
    QString theirs() const { return dir() + "/theirs"; }
    QString theirLink() const { return theirs() + "/kept"; }
};

TEST_F(LinkedLockFile, LeftoverIsReplacedAndTheOtherNameKeepsTheOldFile) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    for (const Runner runner : {Runner::Owner, Runner::Root}) {
        SCOPED_TRACE(nameOf(runner));
        QDir(theirs()).removeRecursively();
        ASSERT_TRUE(share());
        ASSERT_TRUE(writeFile(lockFile(), ""));  // as a killed run leaves it
        ASSERT_EQ(::chown(native(lockFile()).constData(), kInstallOwner, kInstallOwner), 0);
        ASSERT_TRUE(linkAsTheOtherUser());
        const ino_t leftover = inodeOf(lockFile());

        const testsupport::ChildEnd end = runInChild([&] {
            if (!become(runner)) return testsupport::kChildCannot;
            const installlock::Result result = installlock::acquire(dir());
            if (!result.why.isEmpty()) ::fprintf(stderr, "%s\n", qPrintable(result.why));
            const int kind = int(result.kind);
            installlock::release(dir());
            return kind;
        });
        ASSERT_TRUE(end.exited);
        ASSERT_NE(end.status, testsupport::kChildCannot);
        EXPECT_EQ(end.status, installlock::Result::Held);
        EXPECT_FALSE(QFileInfo::exists(lockFile()));  // the fresh one, gone with its run
        EXPECT_EQ(inodeOf(theirLink()), leftover);
        EXPECT_EQ(QDir(dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{"theirs"});
    }
}

TEST_F(LinkedLockFile, DoesNotCostALiveRunItsHandOverNorLetAnotherRunIn) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(share());
    ASSERT_TRUE(installlock::acquire(dir()).held());
    ASSERT_TRUE(linkAsTheOtherUser());
    EXPECT_EQ(kindInAnotherProcess(dir()), installlock::Result::Busy);
    QProcess next;
    ASSERT_TRUE(handOverTo(&next, dir()));
    EXPECT_EQ(lineOf(&next), QByteArray::number(installlock::Result::Held));
    // A later run of the owner's, as of root's, ends at once as beside any live run.
    for (const Runner runner : {Runner::Owner, Runner::Root}) {
        const testsupport::ChildEnd end = runInChild([&] {
            if (!become(runner)) return testsupport::kChildCannot;
            return int(installlock::acquire(dir()).kind);
        });
        ASSERT_TRUE(end.exited);
        EXPECT_EQ(end.status, installlock::Result::Busy) << nameOf(runner);
    }
    next.closeWriteChannel();
    EXPECT_TRUE(next.waitForFinished(30000));
}

// A lock file that root makes in a user's installation is the user's, so that one left by a
// killed root run does not keep the user's own updater out.
TEST_F(InstallLock, RootsLockFileInAUsersInstallationIsTheUsers) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_EQ(::chown(native(dir()).constData(), OtherUser::kId, OtherUser::kId), 0);
    ASSERT_TRUE(installlock::acquire(dir()).held());
    EXPECT_EQ(ownerOf(lockFile()), OtherUser::kId);
    EXPECT_EQ(fileMode(lockFile()), 0600);
    EXPECT_EQ(kindInAnotherProcess(dir()), installlock::Result::Busy);
}

// A file the run did not make keeps its owner: root's run gives away only the lock file it made
// itself, not a file of root's that the installation's owner moved to the lock name.
TEST_F(InstallLock, RootsFileMovedToTheLockNameInAUsersInstallationStaysRoots) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chown(native(dir()).constData(), OtherUser::kId, OtherUser::kId), 0);
    const QByteArray secret = "root's own\n";
    ASSERT_TRUE(writeFile(lockFile(), secret));
    ASSERT_EQ(::chmod(native(lockFile()).constData(), 0600), 0);
    const FileDescriptor moved(::open(native(lockFile()).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(moved.get(), 0);

    EXPECT_TRUE(installlock::acquire(dir()).held());
    installlock::release(dir());
    struct stat info {};
    ASSERT_EQ(::fstat(moved.get(), &info), 0);
    EXPECT_EQ(info.st_uid, uid_t(0));
    EXPECT_EQ(info.st_gid, gid_t(0));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    char bytes[64] = {};
    EXPECT_EQ(::pread(moved.get(), bytes, sizeof bytes, 0), secret.size());
    EXPECT_EQ(QByteArray(bytes), secret);
}

}  // namespace
