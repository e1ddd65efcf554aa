// The installation's lock as the updater's processes meet it: a client phase counts a handed-over
// descriptor only when it holds this installation's own lock, a run that does not get the lock
// changes nothing, a leftover lock file that others may open does not keep runs out, and a lock
// file that stops a run for any reason but another run says so in the error box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <functional>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

#include "childprocess.h"
#include "filedescriptor.h"
#include "fileroad.h"
#include "installlock.h"
#include "otheruser.h"
#include "sandbox.h"
#include "testsupport.h"

namespace {

using namespace testsupport;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// A descriptor this process's children inherit (no close-on-exec).
FileDescriptor openInherited(const QString& path, int flags, mode_t mode = 0600) {
    FileDescriptor fd(::open(native(path).constData(), flags, mode));
    if (fd.get() >= 0 && (flags & O_CREAT)) ::fchmod(fd.get(), mode);
    return fd;
}

// True when a new open file description of path cannot take its lock now: someone holds it.
bool lockIsHeld(const QString& path) {
    const FileDescriptor probe(::open(native(path).constData(), O_RDONLY | O_CLOEXEC));
    return probe.get() >= 0 && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0;
}

// One line per entry, for comparisons whose failures name what changed.
std::string describe(const TreeSnapshot& tree) {
    std::string text;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it)
        text += it.key().toStdString() + ": " + it.value().toStdString() + "\n";
    return text;
}

ino_t inodeOf(const QString& path) {
    struct stat info {};
    return ::lstat(native(path).constData(), &info) == 0 ? info.st_ino : 0;
}

const QByteArray kOldConfig = "old\n";
const QByteArray kNewConfig = "new\n";

// An install command that writes its name to out/<name>, a FIFO when a test holds the run there.
// Where out/leave-<name> exists, it first leaves a process behind that holds what it inherited
// (the run's locks) until a line comes through out/release, and writes its own number to
// out/command and that process's to out/left.
QByteArray installCommand(const QByteArray& name) {
    return "#!/bin/sh\nout=\"$(dirname \"$TMPDIR\")/out\"\n"
           "if [ -e \"$out/leave-" +
           name +
           "\" ]; then\n"
           "  sh -c 'echo $$ > \"$0/left.new\" && mv \"$0/left.new\" \"$0/left\" && "
           "read line < \"$0/release\"' \"$out\" &\n"
           "  echo $$ > \"$out/command.new\" && mv \"$out/command.new\" \"$out/command\"\n"
           "fi\n"
           "echo " +
           name + " > \"$out/" + name + "\"\n";
}

// An installed client with version 2 on the stand-in (one changed file, a pre-install and a
// post-install command, see installCommand), and the hand-over state an updater phase leaves
// for the client phase in the session directory.
class LockedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        StandinOptions options;
        options.root = m_sandbox.root() + "/srv";
        VersionFolder v(options.root + "/files", 2);
        const QString client = "[client]\nplain.cfg=" + v.put("client", "plain.cfg", kNewConfig) +
                               "\npre.sh=" + v.put("client", "pre.sh", installCommand("pre")) +
                               "\npost.sh=" + v.put("client", "post.sh", installCommand("post")) +
                               "\n[preinstall]\npre.sh=linux64\n[postinstall]\npost.sh=linux64\n";
        ASSERT_TRUE(v.publishDescription("hw3_client_linux_amd64.ini", client.toUtf8()));
        m_service = std::make_unique<UpdateServiceStandin>(options);
        ASSERT_TRUE(m_service->started());
        m_sandbox.setEnv("HW3_UPDATE_BANNER_PORT", QString::number(closedPort()));
        m_sandbox.enableLog();
        QDir().mkpath(out());

        put(inst() + "/plain.cfg", kOldConfig, 0644);
        put(inst() + "/hw3client_runscript.sh",
            "#!/bin/sh\necho started > \"$(dirname \"$TMPDIR\")/out/client-started\"\n", 0755);
        const QString channel =
            QString("[Channel]\nalpha=http://%1/files\nalphaRevno=2\n").arg(m_service->host());
        put(m_sandbox.configDir() + "/update.ini", channel.toUtf8(), 0600);

        QDir().mkpath(session());
        ::chmod(native(session()).constData(), 0700);
        QFile::copy(m_sandbox.updater(), session() + "/update");
        put(session() + "/update.ini",
            channel.toUtf8() + QString("[current]\nversion=2\ndir=%1\nhw3dir=%2\n"
                                       "type=client_linux_amd64\n")
                                   .arg(session(), inst())
                                   .toUtf8(),
            0600);
    }

    void TearDown() override {
        for (const auto& process : m_started) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    static void put(const QString& path, const QByteArray& bytes, mode_t mode) {
        writeFile(path, bytes);
        ::chmod(native(path).constData(), mode);
    }

    QString inst() const { return m_sandbox.appDir(); }
    QString lockFile() const { return inst() + "/update.lock"; }
    QString session() const { return m_sandbox.tmp() + "/hollerwire_temp_0"; }
    QString out(const QString& name = {}) const { return m_sandbox.root() + "/out/" + name; }

    // The client phase of version 2, from the session directory, as the updater phase starts it.
    QProcess* startClientPhase(const QProcessEnvironment& environment) {
        return start(session() + "/update", kClientPhaseArgs, environment);
    }
    // An updater phase from the installation, for a version the stand-in does not have.
    QProcess* startUpdaterPhase(const QProcessEnvironment& environment) {
        return start(m_sandbox.updater(), kUpdaterPhaseArgs, environment);
    }

    // With the sandbox's environment and the variable that names a handed-over lock.
    QProcessEnvironment handingOver(const QByteArray& descriptor) const {
        QProcessEnvironment environment = m_sandbox.environment();
        if (!descriptor.isNull())
            environment.insert("HW3_UPDATE_LOCK_FD", QString::fromLatin1(descriptor));
        return environment;
    }

    QProcess* start(const QString& program, const QStringList& args,
                    const QProcessEnvironment& environment) {
        m_started.push_back(std::make_unique<QProcess>());
        QProcess* process = m_started.back().get();
        process->setProcessEnvironment(environment);
        process->setWorkingDirectory(QFileInfo(program).path());
        process->start(program, args);
        process->waitForStarted(5000);
        return process;
    }

    // Runs a process to its end; false when it was still running at the deadline.
    static bool runToEnd(QProcess* process) {
        return process->waitForFinished(60000) && process->exitStatus() == QProcess::NormalExit;
    }

    // Runs an updater phase that must end with the status of a fatal error, one "Error" box and
    // the installation as it was; returns the box's text.
    QString runEndingWithTheErrorBox() {
        const std::string before = describe(snapshotTree(inst()));
        QProcess* run = startUpdaterPhase(m_sandbox.environment());
        EXPECT_TRUE(runToEnd(run));
        EXPECT_EQ(run->exitCode(), 2);
        EXPECT_EQ(describe(snapshotTree(inst())), before);
        const QList<Box> boxes = m_sandbox.boxes();
        EXPECT_EQ(boxes.size(), 1);
        if (boxes.isEmpty()) return {};
        EXPECT_EQ(boxes.at(0).icon, "critical");
        EXPECT_EQ(boxes.at(0).title, "Error");
        return boxes.at(0).text;
    }

    // Every log line since the last call.
    QString takeLog() {
        const QString log = m_sandbox.logLines().join('\n');
        for (const QString& file : m_sandbox.logFiles()) QFile::remove(file);
        return log;
    }

    static const QStringList kClientPhaseArgs;
    static const QStringList kUpdaterPhaseArgs;

    UpdaterSandbox m_sandbox;
    std::unique_ptr<UpdateServiceStandin> m_service;
    std::vector<std::unique_ptr<QProcess>> m_started;
};

const QStringList LockedInstall::kClientPhaseArgs{"--clientupdate", "client_linux_amd64", "2", "#"};
const QStringList LockedInstall::kUpdaterPhaseArgs{"update_linux_amd64", "5"};

// Where a descriptor row makes its files.
struct Places {
    QString root, lockFile, session;
};

// What a run finds in HW3_UPDATE_LOCK_FD: makes the descriptor (kept open, inheritable, in
// *held) and returns the variable's value; a null value leaves the variable unset.
struct Descriptor {
    const char* name;
    std::function<QByteArray(const Places& at, FileDescriptor* held)> make;
};

void PrintTo(const Descriptor& c, std::ostream* os) {
    *os << c.name;
}

QByteArray numberOf(const FileDescriptor& fd) {
    return fd.get() >= 0 ? QByteArray::number(fd.get()) : QByteArray("-1");
}

// A lock file of its own directory, locked through the descriptor handed on.
QByteArray lockedFileIn(const QString& dir, FileDescriptor* held) {
    QDir().mkpath(dir);
    *held = openInherited(dir + "/update.lock", O_RDONLY | O_CREAT);
    if (::flock(held->get(), LOCK_EX | LOCK_NB) != 0) return "-1";
    return numberOf(*held);
}

class OtherRunHoldsTheLock : public LockedInstall,
                             public ::testing::WithParamInterface<Descriptor> {};

// Neither phase runs with a descriptor that is not a lock held on this installation's own
// update.lock: each takes the installation's lock itself, never the session directory's, and
// ends as a second run does. None of them says the lock was handed over. To the updater, the
// test's own hold on the lock is another run: the open file description that holds the flock.
TEST_P(OtherRunHoldsTheLock, NoPhaseRunsWhateverDescriptorItIsGiven) {
    const FileDescriptor holder = openInherited(lockFile(), O_RDONLY | O_CREAT | O_CLOEXEC);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    const std::string before = describe(snapshotTree(inst()));

    for (const bool clientPhase : {true, false}) {
        SCOPED_TRACE(clientPhase ? "client phase" : "updater phase");
        FileDescriptor handed;
        const QByteArray value =
            GetParam().make(Places{m_sandbox.root(), lockFile(), session()}, &handed);
        const QProcessEnvironment environment = handingOver(value);
        QProcess* run =
            clientPhase ? startClientPhase(environment) : startUpdaterPhase(environment);
        ASSERT_TRUE(runToEnd(run));
        EXPECT_EQ(run->exitCode(), 0);
        const QString log = takeLog();
        EXPECT_TRUE(log.contains("Another update of this installation is running, aborting"))
            << log.toStdString();
        EXPECT_FALSE(log.contains("Install lock: handed over")) << log.toStdString();
        EXPECT_EQ(describe(snapshotTree(inst())), before);
        EXPECT_FALSE(QFileInfo::exists(out("client-started")));
        EXPECT_TRUE(m_sandbox.boxes().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, OtherRunHoldsTheLock,
    ::testing::Values(Descriptor{"Unset", [](auto&, auto*) { return QByteArray(); }},
                      Descriptor{"Empty", [](auto&, auto*) { return QByteArray(""); }},
                      Descriptor{"UnlockedPrivateFile",
                                 [](const Places& at, FileDescriptor* held) {
                                     *held = openInherited(at.root + "/mine", O_RDONLY | O_CREAT);
                                     return numberOf(*held);
                                 }},
                      Descriptor{"AnotherInstallsLockedLockFile",
                                 [](const Places& at, FileDescriptor* held) {
                                     return lockedFileIn(at.root + "/other-install", held);
                                 }},
                      Descriptor{"SessionDirectorysLockedLockFile",
                                 [](const Places& at, FileDescriptor* held) {
                                     return lockedFileIn(at.session, held);
                                 }},
                      Descriptor{"Directory",
                                 [](const Places& at, FileDescriptor* held) {
                                     *held = openInherited(at.root, O_RDONLY | O_DIRECTORY);
                                     return numberOf(*held);
                                 }},
                      Descriptor{"Socket",
                                 [](auto&, FileDescriptor* held) {
                                     int ends[2] = {-1, -1};
                                     if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
                                         return QByteArray("-1");
                                     ::close(ends[1]);
                                     *held = FileDescriptor(ends[0]);
                                     return numberOf(*held);
                                 }},
                      Descriptor{"FileOthersMayOpen",
                                 [](const Places& at, FileDescriptor* held) {
                                     *held =
                                         openInherited(at.root + "/open", O_RDONLY | O_CREAT, 0644);
                                     return numberOf(*held);
                                 }},
                      Descriptor{"TheInstallsHeldLockOpenedAnew",
                                 [](const Places& at, FileDescriptor* held) {
                                     *held = openInherited(at.lockFile, O_RDONLY);
                                     return numberOf(*held);
                                 }},
                      Descriptor{"StandardOutput", [](auto&, auto*) { return QByteArray("1"); }},
                      Descriptor{"NotANumber", [](auto&, auto*) { return QByteArray("abc"); }},
                      Descriptor{"NoSuchDescriptor",
                                 [](auto&, auto*) { return QByteArray("77"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A run started from the installation while a client phase works on it ends without touching
// the installation, not even the leftovers it would clean up; the client phase, which holds the
// lock handed to it, then finishes. The client phase is held in its pre-install command, whose
// output goes to a FIFO that no one reads yet.
TEST_F(LockedInstall, RunRefusedDuringTheClientPhaseChangesNothing) {
    ASSERT_EQ(::mkfifo(native(out("pre")).constData(), 0600), 0);
    for (const char* leftover : {"_old_update", "libQtCore.so.4", "_old_libQt5Core.so.5"})
        put(inst() + "/" + leftover, "leftover\n", 0755);
    {
        // As the updater phase does: lock, hand a descriptor of the lock over, let go of it.
        const FileDescriptor lock = openInherited(lockFile(), O_RDONLY | O_CREAT);
        ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
        startClientPhase(handingOver(QByteArray::number(lock.get())));
    }
    ASSERT_TRUE(m_sandbox.waitForLog("Starting \"pre.sh\" state", std::chrono::seconds(60)));
    EXPECT_TRUE(m_sandbox.logLines().join('\n').contains("Install lock: handed over"));
    ASSERT_TRUE(lockIsHeld(lockFile()));

    const std::string before = describe(snapshotTree(inst()));
    QProcess* second = start(m_sandbox.updater(), {}, m_sandbox.environment());
    ASSERT_TRUE(runToEnd(second));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(describe(snapshotTree(inst())), before);
    EXPECT_TRUE(m_sandbox.logLines().join('\n').contains(
        "Another update of this installation is running, aborting"));

    const FileDescriptor reader(::open(native(out("pre")).constData(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(reader.get(), 0);
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(out("client-started")); },
                        std::chrono::seconds(60)));
    EXPECT_EQ(readFile(inst() + "/plain.cfg"), kNewConfig);
    ASSERT_TRUE(runToEnd(m_started.front().get()));
    EXPECT_FALSE(QFileInfo::exists(lockFile()));  // a finished run leaves none
}

// A leftover update.lock of the right owner held by another user's process: one that opened it
// while a recursive chmod left it open to others (narrowed back or not since), or one that others
// may write. That process is no run: the run puts a fresh file in its place and goes on.
class LeftoverLockFile : public LockedInstall, public ::testing::WithParamInterface<ForeignLock> {};

TEST_P(LeftoverLockFile, HeldByAnotherUserIsReplacedAndTheRunGoesOn) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    for (const QString& dir : {m_sandbox.root(), inst()})
        ASSERT_EQ(::chmod(native(dir).constData(), 0711), 0);
    put(lockFile(), "", 0600);
    const ino_t leftover = inodeOf(lockFile());
    ForeignLockHolder other(lockFile(), GetParam());
    ASSERT_TRUE(other.hold());

    // The run goes on to fetch version 5's description from a file server that takes the
    // connection and never answers: it stays in its update, holding the fresh file (a failed run
    // would let it go).
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QProcessEnvironment environment = m_sandbox.environment();
    environment.insert("HW3_UPDATE_FILE_HOST", QString("127.0.0.1:%1").arg(silent.serverPort()));
    QProcess* run = startUpdaterPhase(environment);
    EXPECT_TRUE(m_sandbox.waitForLog("Starting update", std::chrono::seconds(60)));
    const QString log = m_sandbox.logLines().join('\n');
    EXPECT_FALSE(log.contains("held by another run")) << log.toStdString();
    EXPECT_TRUE(log.contains("Install lock: replaced the lock file in " + inst() +
                             " which a process of another user holds"))
        << log.toStdString();
    EXPECT_EQ(run->state(), QProcess::Running);
    EXPECT_NE(inodeOf(lockFile()), leftover);
    EXPECT_EQ(fileMode(lockFile()), 0600);
    EXPECT_TRUE(lockIsHeld(lockFile()));
    EXPECT_TRUE(other.running());  // its description is of the removed file
}

const ForeignLock kOpenToOthers{"OpenToOthersExclusiveFlock", 0644, 0644, false,
                                ForeignLock::ExclusiveFlock};

INSTANTIATE_TEST_SUITE_P(OtherUser, LeftoverLockFile, ::testing::ValuesIn([] {
                             std::vector<ForeignLock> rows{kOpenToOthers};
                             rows.insert(rows.end(), std::begin(kForeignLocks),
                                         std::end(kForeignLocks));
                             return rows;
                         }()),
                         [](const auto& info) { return std::string(info.param.name); });

// A leftover lock file that another user linked into a directory of theirs while they could
// write it, narrowed back since: the run puts it aside as any leftover others could lock, and
// installs; their name keeps the old file.
TEST_F(LockedInstall, LeftoverLinkedByAnotherUserIsReplacedAndTheRunInstalls) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    for (const QString& dir : {m_sandbox.root(), inst()})
        ASSERT_EQ(::chmod(native(dir).constData(), 0711), 0);
    const QString theirs = m_sandbox.root() + "/theirs";
    ASSERT_TRUE(QDir().mkdir(theirs));
    ASSERT_EQ(::chown(native(theirs).constData(), OtherUser::kId, OtherUser::kId), 0);
    put(lockFile(), "", 0666);
    ASSERT_TRUE(OtherUser::run({"ln", lockFile(), theirs + "/kept"}));
    ASSERT_EQ(::chmod(native(lockFile()).constData(), 0600), 0);
    const ino_t leftover = inodeOf(lockFile());

    QProcess* run = startClientPhase(m_sandbox.environment());
    ASSERT_TRUE(runToEnd(run));
    EXPECT_EQ(run->exitCode(), 0);
    const QString log = m_sandbox.logLines().join('\n');
    EXPECT_TRUE(log.contains("Install lock: replaced the lock file in " + inst() +
                             " which has another name"))
        << log.toStdString();
    EXPECT_TRUE(m_sandbox.boxes().isEmpty());
    EXPECT_EQ(readFile(inst() + "/plain.cfg"), kNewConfig);
    EXPECT_TRUE(QFileInfo::exists(out("client-started")));
    EXPECT_FALSE(QFileInfo::exists(lockFile()));
    EXPECT_EQ(inodeOf(theirs + "/kept"), leftover);
}

// Whether a process runs: false once it is gone or only waits to be reaped.
bool isRunning(pid_t process) {
    const QByteArray stat = readFile(QString("/proc/%1/stat").arg(process));
    const int end = stat.lastIndexOf(')');
    return end > 0 && stat.size() > end + 2 && stat.at(end + 2) != 'Z';
}

// The number a file holds; 0 when it holds none.
pid_t numberIn(const QString& path) {
    return pid_t(readFile(path).trimmed().toInt());
}

// Root's run is killed (SIGKILL) in an install command; the command ends with it, but what the
// command started runs on and holds the lock it inherited, whose taker /proc/locks names is the
// killed run. The owner's next run, which may not look at root's descriptors, ends at once and
// leaves the file as it is, also where a process of another user has got the killed run's
// number since; once what was left has ended, the owner's run gets the lock.
class KilledRunsCommand : public LockedInstall,
                          public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(KilledRunsCommand, KeepsTheOwnersNextRunOutUntilWhatItLeftHasEnded) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    const QString command = std::get<0>(GetParam());
    const bool numberTaken = std::get<1>(GetParam());
    for (const QString& dir : {m_sandbox.root(), inst()})
        ASSERT_EQ(::chmod(native(dir).constData(), 0711), 0);
    ASSERT_EQ(::chown(native(inst()).constData(), kInstallOwner, kInstallOwner), 0);
    ASSERT_TRUE(writeFile(out("leave-" + command), ""));
    for (const QString& fifo : {out(command), out("release")})
        ASSERT_EQ(::mkfifo(native(fifo).constData(), 0600), 0);
    QProcess* run = nullptr;
    {
        // As root's updater phase hands its lock over, in a file it gave to the owner.
        const FileDescriptor lock = openInherited(lockFile(), O_RDWR | O_CREAT);
        ASSERT_EQ(::fchown(lock.get(), kInstallOwner, kInstallOwner), 0);
        ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
        run = startClientPhase(handingOver(QByteArray::number(lock.get())));
    }
    ASSERT_TRUE(waitFor([&] { return numberIn(out("left")) > 0 && numberIn(out("command")) > 0; },
                        std::chrono::seconds(60)));
    const pid_t left = numberIn(out("left"));
    struct Ender {
        pid_t process;
        ~Ender() {
            if (process > 0) ::kill(process, SIGKILL);
        }
    } ender{left};
    const pid_t killedRun = pid_t(run->processId());
    run->kill();
    ASSERT_TRUE(run->waitForFinished(30000));
    if (numberTaken && !OtherUser::startWithNumber(killedRun))
        GTEST_SKIP() << "cannot make a process with a chosen number here";
    struct Ender taker {
        numberTaken ? killedRun : 0
    };
    // The command itself ends with the run that started it.
    ASSERT_TRUE(
        waitFor([&] { return !isRunning(numberIn(out("command"))); }, std::chrono::seconds(30)));
    ASSERT_TRUE(isRunning(left));
    const ino_t held = inodeOf(lockFile());
    const auto ownersRun = [&] {
        const ChildEnd end = runInChild([&] {
            if (!becomeInstallOwner()) return kChildCannot;
            return int(installlock::acquire(inst()).kind);
        });
        return end.exited ? end.status : -1;
    };

    EXPECT_EQ(ownersRun(), installlock::Result::Busy);
    EXPECT_EQ(inodeOf(lockFile()), held);
    EXPECT_TRUE(isRunning(left));

    {
        const FileDescriptor release(::open(native(out("release")).constData(), O_WRONLY));
        ASSERT_EQ(::write(release.get(), "go\n", 3), 3);
    }
    ASSERT_TRUE(waitFor([&] { return !isRunning(left); }, std::chrono::seconds(30)));
    EXPECT_EQ(ownersRun(), installlock::Result::Held);
    // A later run installs.
    ::unlink(native(out(command)).constData());
    QProcess* later = startClientPhase(m_sandbox.environment());
    ASSERT_TRUE(runToEnd(later));
    EXPECT_EQ(later->exitCode(), 0);
    EXPECT_EQ(readFile(inst() + "/plain.cfg"), kNewConfig);
    EXPECT_TRUE(QFileInfo::exists(out("client-started")));
    EXPECT_TRUE(m_sandbox.boxes().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(InstallCommands, KilledRunsCommand,
                         ::testing::Combine(::testing::Values("pre", "post"), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_NumberTakenByAnotherUser" : "");
                         });

// Where the file system cannot exchange two files (emulated by a preloaded shim, on top of modes
// that cannot be narrowed), a leftover that another user's process holds cannot be put aside:
// using it would leave the run without a lock and a run beside it unable to tell. The run ends
// with the error box and the file stays as it was, until that process lets go.
TEST_F(LockedInstall, LeftoverAnotherUserHoldsStopsTheRunWhereTheFileSystemCannotExchange) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    for (const QString& dir : {m_sandbox.root(), inst()})
        ASSERT_EQ(::chmod(native(dir).constData(), 0711), 0);
    put(lockFile(), "", 0600);
    ForeignLockHolder other(lockFile(), kForeignLocks[0]);
    ASSERT_TRUE(other.hold());
    m_sandbox.setEnv("LD_PRELOAD", FIXED_MODE_SHIM);
    m_sandbox.setEnv("HW_TEST_FIXED_MODE_DIR", inst());
    m_sandbox.setEnv("HW_TEST_NO_RENAME_EXCHANGE", "1");
    EXPECT_EQ(runEndingWithTheErrorBox().toStdString(),
              ("Cannot replace the update lock file " + lockFile() +
               ", which a process of another user holds: Invalid argument.")
                  .toStdString());
    EXPECT_TRUE(other.running());
}

// A run that fails on what the versions service answers says so in a box, which stays open for as
// long as the user leaves it; the run is over, so its lock file goes before the box is shown and
// another run may take the lock meanwhile.
struct FailureBeforeTheUpdate {
    const char* name;
    QByteArray versions;  // the answer's text form; status is the HTTP status
    QString status;
    QString box;
    int exitCode;
};

void PrintTo(const FailureBeforeTheUpdate& failure, std::ostream* os) {
    *os << failure.name;
}

class FailureBox : public ::testing::TestWithParam<FailureBeforeTheUpdate> {};

TEST_P(FailureBox, ComesAfterTheLockFileHasGone) {
    UpdaterSandbox sandbox;
    StandinOptions options;
    options.versions = encodeVersions(GetParam().versions);
    options.status = GetParam().status;
    UpdateServiceStandin service(options);
    ASSERT_TRUE(service.started());
    sandbox.setEnv("HW3_UPDATE_VERSIONS_HOST", service.host());
    sandbox.setEnv("HW3_UPDATE_BANNER_PORT", QString::number(closedPort()));
    // The box log is a FIFO that nothing reads yet: the run stays in its box until it is read.
    const QString boxes = sandbox.root() + "/boxes.jsonl";
    ASSERT_EQ(::mkfifo(native(boxes).constData(), 0600), 0);
    const QString lockFile = sandbox.appDir() + "/update.lock";

    const std::unique_ptr<QProcess> run = sandbox.start({});
    // The versions request comes after the lock is taken.
    ASSERT_TRUE(waitFor([&] { return service.requests().size() == 1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(lockFile); }, std::chrono::seconds(60)));
    EXPECT_EQ(run->state(), QProcess::Running);
    const ChildEnd other = runInChild([&] {
        const installlock::Result result = installlock::acquire(sandbox.appDir());
        installlock::release(sandbox.appDir());
        return int(result.kind);
    });
    EXPECT_TRUE(other.exited);
    EXPECT_EQ(other.status, installlock::Result::Held);

    QByteArray shown;
    {
        const FileDescriptor reader(::open(native(boxes).constData(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(reader.get(), 0);
        char buffer[4096];
        for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;)
            shown.append(buffer, int(n));
    }
    EXPECT_TRUE(shown.contains(QJsonDocument(QJsonObject{{"text", GetParam().box}})
                                   .toJson(QJsonDocument::Compact)
                                   .mid(1)
                                   .chopped(1)))
        << shown.toStdString();
    ASSERT_TRUE(run->waitForFinished(60000));
    EXPECT_EQ(run->exitCode(), GetParam().exitCode);
}

const QByteArray kStableVersion =
    "licenseAgreementId: 2\n"
    "channels { name: \"stable\" version_number: 300 version_string: \"3.0.0\" }\n";

INSTANTIATE_TEST_SUITE_P(
    Versions, FailureBox,
    ::testing::Values(
        FailureBeforeTheUpdate{"ServiceFails", kStableVersion, "500",
                               "Failed to query latest client\nversion from update server.", 0},
        FailureBeforeTheUpdate{"NoVersionOfTheChannel",
                               "licenseAgreementId: 2\n"
                               "channels { name: \"beta\" version_number: 310 "
                               "version_string: \"3.1.0\" }\n",
                               QString(), "Update server returned no version", 1}),
    [](const auto& info) { return std::string(info.param.name); });

class UnusableLockFile : public LockedInstall, public ::testing::WithParamInterface<PlantedFile> {};

// Not another run but a lock file the run cannot use: the user is told in the error box, the run
// ends with the status of a fatal error, and the file stays as it was.
TEST_P(UnusableLockFile, StopsTheRunWithTheErrorBox) {
    if (GetParam().needsOtherUser && !OtherUser::unavailable().isEmpty())
        GTEST_SKIP() << OtherUser::unavailable().toStdString();
    ASSERT_TRUE(GetParam().plant(lockFile()));
    const QString text = runEndingWithTheErrorBox();
    EXPECT_TRUE(text.contains(lockFile())) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnusableLockFile,
    ::testing::Values(PlantedFile{"Directory", plantDirectory, false},
                      PlantedFile{"LinkToAFile", plantLinkToAFile, false},
                      // Another member's leftover in a group-writable installation.
                      PlantedFile{"OtherUsersFile", plantOtherUsersFile, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
