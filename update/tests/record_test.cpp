// The install's update.ini as whole runs of the updater meet it when the install has an owner
// other than root: root's run leaves the owner's file the owner's, and what another user puts at
// the name, where others may add names to the install, neither steers a run nor stops it.
// Runs update the client from the install directory ("--clientupdate" with a version), which
// writes the run record into the install's update.ini, keeps it through the run and drops it at
// the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <functional>
#include <memory>
#include <ostream>

#include "childprocess.h"
#include "fileroad.h"
#include "inprocess.h"
#include "otheruser.h"
#include "sandbox.h"
#include "smallfilesystem.h"
#include "testsupport.h"
#include "updateinidata.h"

namespace {

using namespace testsupport;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

struct stat statOf(const QString& path) {
    struct stat info {};
    if (::lstat(native(path).constData(), &info) != 0) info.st_mode = 0;
    return info;
}

// The install's owner is the tests' other user. Versions 2 and 3 of the client differ in
// plain.cfg.
class RecordInstall : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = OtherUser::unavailable();
        if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
        StandinOptions options;
        options.root = m_sandbox.root() + "/srv";
        for (int version : {2, 3}) {
            VersionFolder v(options.root + "/files", version);
            const QString client =
                "[client]\nplain.cfg=" + v.put("client", "plain.cfg", config(version)) + "\n";
            ASSERT_TRUE(v.publishDescription("hw3_client_linux_amd64.ini", client.toUtf8()));
        }
        m_service = std::make_unique<UpdateServiceStandin>(options);
        ASSERT_TRUE(m_service->started());
        m_sandbox.setEnv("HW3_UPDATE_BANNER_PORT", QString::number(closedPort()));
        m_sandbox.enableLog();
        ASSERT_TRUE(writeFile(inst() + "/plain.cfg", "old\n"));
        ASSERT_TRUE(writeFile(inst() + "/hw3client_runscript.sh",
                              "#!/bin/sh\necho started > \"$(dirname \"$TMPDIR\")/out/client\"\n"));
        ASSERT_EQ(::chmod(native(inst() + "/hw3client_runscript.sh").constData(), 0755), 0);
        ASSERT_TRUE(QDir().mkpath(out()));
        ASSERT_TRUE(writeFile(m_sandbox.root() + "/boxes.jsonl", {}));

        // Root runs with directories of its own; both read the file server's address from their
        // configuration directory.
        m_rootsEnvironment = m_sandbox.environment();
        for (const char* name : {"TMPDIR", "HOME", "HW3_CONFIG_DIR", "XDG_RUNTIME_DIR"}) {
            const QString dir = m_sandbox.root() + "/root-" + name;
            ASSERT_TRUE(QDir().mkpath(dir));
            m_rootsEnvironment.insert(name, dir);
        }
        ASSERT_TRUE(writeFile(m_rootsEnvironment.value("TMPDIR") + "/hw3_update_log", {}));
        for (const QString& dir :
             {m_sandbox.configDir(), m_rootsEnvironment.value("HW3_CONFIG_DIR")})
            ASSERT_TRUE(writeFile(
                dir + "/update.ini",
                QString("[Channel]\nalpha=http://%1/files\n").arg(m_service->host()).toUtf8()));

        const QString owner = QString("%1:%1").arg(OtherUser::kId);
        const QString root = m_sandbox.root();
        ASSERT_TRUE(runProgram(
            "chown", {"-R", owner, inst(), m_sandbox.tmp(), m_sandbox.home(), m_sandbox.configDir(),
                      root + "/run", out(), root + "/boxes.jsonl"}));
        ASSERT_EQ(::chmod(native(root).constData(), 0711), 0);
    }

    static QByteArray config(int version) { return "v" + QByteArray::number(version) + "\n"; }

    QString inst() const { return m_sandbox.appDir(); }
    QString record() const { return inst() + "/update.ini"; }
    QString out(const QString& name = {}) const { return m_sandbox.root() + "/out/" + name; }

    enum class Runner { Root, Owner };

    // Starts the updater of the install as root or as its owner to update the client to version.
    std::unique_ptr<QProcess> start(Runner runner, int version) {
        const QStringList args{"--clientupdate", "client_linux_amd64", QString::number(version),
                               "#"};
        if (runner == Runner::Owner)
            return OtherUser::start(QStringList{m_sandbox.updater()} + args,
                                    m_sandbox.environment(), m_sandbox.root());
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_rootsEnvironment);
        process->setWorkingDirectory(m_sandbox.root());
        process->start(m_sandbox.updater(), args);
        return process;
    }

    // Runs the updater as start does; the run must end by itself within the harness's time for
    // a run. Its exit status, or -1.
    int run(Runner runner, int version) {
        const std::unique_ptr<QProcess> process = start(runner, version);
        const bool ended = process->waitForFinished(60000);
        EXPECT_TRUE(ended) << "the run did not end by itself";
        if (!ended || process->exitStatus() != QProcess::NormalExit) return -1;
        return process->exitCode();
    }

    // A run that installed version and started the client, with no box.
    void expectInstalled(int status, int version) {
        EXPECT_EQ(status, 0);
        const QList<Box> boxes = m_sandbox.boxes();
        EXPECT_TRUE(boxes.isEmpty()) << boxes.value(0).text.toStdString();
        EXPECT_EQ(readFile(inst() + "/plain.cfg"), config(version));
        // The client is started detached, and may write its mark after the run has ended.
        EXPECT_TRUE(
            waitFor([&] { return QFileInfo::exists(out("client")); }, std::chrono::seconds(30)));
        QFile::remove(out("client"));
    }

    // What is at the record's name: nothing, or a plain file of the install's owner with one
    // name that others may not write.
    void expectNoneOrTheOwnersRecord() {
        const struct stat info = statOf(record());
        if (info.st_mode == 0) return;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, OtherUser::kId);
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(info.st_mode & 022, 0u) << std::oct << (info.st_mode & 07777);
    }

    UpdaterSandbox m_sandbox;
    std::unique_ptr<UpdateServiceStandin> m_service;
    QProcessEnvironment m_rootsEnvironment;
};

// The owner's update.ini holds their settings and is not for others to read. Root's run
// installs version 2 and leaves the file the owner's, mode and settings kept; the owner's next
// run installs version 3.
class OwnersNarrowRecord : public RecordInstall, public ::testing::WithParamInterface<int> {};

TEST_P(OwnersNarrowRecord, StaysTheOwnersAfterRootsRunAndTheOwnersNextRunInstalls) {
    const mode_t mode = mode_t(GetParam());
    ASSERT_TRUE(writeFile(record(), "[update]\nstreams=3\n"));
    ASSERT_EQ(::chown(native(record()).constData(), OtherUser::kId, OtherUser::kId), 0);
    ASSERT_EQ(::chmod(native(record()).constData(), mode), 0);

    expectInstalled(run(Runner::Root, 2), 2);
    struct stat info = statOf(record());
    EXPECT_EQ(info.st_uid, OtherUser::kId);
    EXPECT_EQ(info.st_gid, OtherUser::kId);
    EXPECT_EQ(info.st_mode & 07777, mode);

    expectInstalled(run(Runner::Owner, 3), 3);
    info = statOf(record());
    EXPECT_EQ(info.st_uid, OtherUser::kId);
    EXPECT_EQ(info.st_mode & 07777, mode);
    const QSettings settings(record(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("update/streams").toString(), "3");
    EXPECT_FALSE(settings.contains("current/dir"));
}

INSTANTIATE_TEST_SUITE_P(Modes, OwnersNarrowRecord, ::testing::Values(0640, 0600),
                         [](const auto& info) {
                             return "Mode0" + std::to_string(info.param == 0640 ? 640 : 600);
                         });

// The owner's update.ini with a line that QSettings cannot parse, by hand or by an editor: the
// line costs itself, not the run. Root's run and the owner's install and keep the settings of
// the other lines; a file in which not one line is a setting is put aside, content kept, and
// the run installs with a fresh one.
struct HandWrittenRecord {
    const char* name;
    QByteArray text;
    bool noSetting;  // not one line of it is a setting
};

struct HandWrittenRow {
    HandWrittenRecord record;
    bool byRoot;
};

void PrintTo(const HandWrittenRow& row, std::ostream* os) {
    *os << row.record.name << (row.byRoot ? " under root's run" : " under the owner's run");
}

const HandWrittenRecord kCommentLine{"CommentLine",
                                     "# settings of this install\n[update]\nstreams=3\n", false};
const HandWrittenRecord kLineWithoutEquals{"LineWithoutEquals",
                                           "[update]\nkept by hand\nstreams=3\n", false};
const HandWrittenRecord kNoSettingAtAll{
    "NoSettingAtAll", "# settings of this install\nnone yet, kept by hand\n", true};

class HandWrittenRecordInstall : public RecordInstall,
                                 public ::testing::WithParamInterface<HandWrittenRow> {};

TEST_P(HandWrittenRecordInstall, CostsOnlyTheLinesThatAreNoSetting) {
    const HandWrittenRow& row = GetParam();
    ASSERT_TRUE(writeFile(record(), row.record.text));
    ASSERT_EQ(::chown(native(record()).constData(), OtherUser::kId, OtherUser::kId), 0);

    expectInstalled(run(row.byRoot ? Runner::Root : Runner::Owner, 2), 2);
    expectNoneOrTheOwnersRecord();
    const QStringList aside =
        QDir(inst()).entryList({"update.ini.stale*"}, QDir::AllEntries | QDir::System);
    if (row.record.noSetting) {
        ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
        EXPECT_EQ(readFile(inst() + "/" + aside.first()), row.record.text);
        EXPECT_EQ(statOf(inst() + "/" + aside.first()).st_uid, OtherUser::kId);
        return;
    }
    EXPECT_TRUE(aside.isEmpty()) << aside.join(' ').toStdString();
    const QSettings settings(record(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("update/streams").toString(), "3");
    EXPECT_FALSE(settings.contains("current/dir"));
}

INSTANTIATE_TEST_SUITE_P(Lines, HandWrittenRecordInstall,
                         ::testing::Values(HandWrittenRow{kCommentLine, true},
                                           HandWrittenRow{kCommentLine, false},
                                           HandWrittenRow{kLineWithoutEquals, true},
                                           HandWrittenRow{kLineWithoutEquals, false},
                                           HandWrittenRow{kNoSettingAtAll, false}),
                         [](const auto& info) {
                             return std::string(info.param.record.name) +
                                    (info.param.byRoot ? "Root" : "Owner");
                         });

// One line of the owner's update.ini, between [update] streams=3 and [Channel] beta=false, that
// QSettings reads as a key it cannot store under that name (an empty key, an empty name before,
// between or after slashes, an empty section, backslashes read as slashes), or as a value that
// does not read back the same (a float that is not a number), costs only itself: the owner's run
// installs, and the file keeps the other settings and holds neither the line nor what QSettings
// would make of it. Only a line that begins with '#' is a comment: a name escaped
// as %23 reads back as it was written and is kept.
struct OneLine {
    const char* name;
    QByteArray line;
    QString kept;  // the key the line is kept as; none when it is left out
};

void PrintTo(const OneLine& row, std::ostream* os) {
    *os << row.line.constData();
}

class OneLineBetweenSettings : public RecordInstall,
                               public ::testing::WithParamInterface<OneLine> {};

TEST_P(OneLineBetweenSettings, CostsAtMostItselfAndTheRunInstalls) {
    const OneLine& row = GetParam();
    const QByteArray text = "[update]\nstreams=3\n" + row.line + "\n[Channel]\nbeta=false\n";
    ASSERT_TRUE(writeFile(record(), text));
    ASSERT_EQ(::chown(native(record()).constData(), OtherUser::kId, OtherUser::kId), 0);

    expectInstalled(run(Runner::Owner, 2), 2);
    expectNoneOrTheOwnersRecord();
    EXPECT_TRUE(QDir(inst()).entryList({"update.ini.stale*"}, QDir::AllEntries).isEmpty());
    const QSettings settings(record(), QSettings::IniFormat);
    QStringList expected{"Channel/beta", "update/streams"};
    if (!row.kept.isEmpty()) expected << row.kept;
    expected.sort();
    QStringList keys = settings.allKeys();
    keys.sort();
    EXPECT_EQ(keys.join(' ').toStdString(), expected.join(' ').toStdString())
        << readFile(record()).constData();
    EXPECT_EQ(settings.value("update/streams").toString(), "3");
    EXPECT_EQ(settings.value("Channel/beta").toString(), "false");
    if (!row.kept.isEmpty()) {
        EXPECT_EQ(settings.value(row.kept).toString(), "1");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OneLineBetweenSettings,
    ::testing::Values(OneLine{"EmptyKey", "=", {}}, OneLine{"EmptyKeyWithValue", "=value", {}},
                      OneLine{"SlashAlone", "/=1", {}}, OneLine{"DoubleSlash", "a//b=1", {}},
                      OneLine{"TrailingSlash", "a/=1", {}}, OneLine{"EmptySection", "[]\nk=1", {}},
                      OneLine{"SectionWithTrailingSlash", "[update/]\nk=1", {}},
                      OneLine{"BackslashesReadAsSlashes", "C:\\\\dir\\\\=1", {}},
                      OneLine{"FloatNotANumber", "k=@Variant(\\0\\0\\0\\x87\\x7f\\xc0\\0\\0)", {}},
                      OneLine{"CommentHoldingEquals", "#streams=5", {}},
                      OneLine{"EscapedHash", "%23hash=1", "update/#hash"}),
    [](const auto& info) { return std::string(info.param.name); });

// The owner's update.ini holds their settings; the run's temporary directory (with the update
// log off and on), or the install, is on a small file system with 0, 4, 8 or 12 KiB left, or
// with room. Whatever the run's end, the owner's file is there with its settings: it is
// replaced only by a text read back whole and never removed for a write that failed. A box
// that says the record could not be written names a place on the file system that had no room,
// and why; with room the run installs.
struct Fullness {
    bool smallTemporaryDirectory;  // else the install is on the small file system
    int freeKiB;                   // -1: room
    bool log;
};

void PrintTo(const Fullness& row, std::ostream* os) {
    *os << (row.smallTemporaryDirectory ? "TMPDIR" : "install") << " with "
        << (row.freeKiB < 0 ? std::string("room") : std::to_string(row.freeKiB) + " KiB free")
        << (row.log ? ", log on" : "");
}

class FullFileSystemRecord : public RecordInstall,
                             public ::testing::WithParamInterface<Fullness> {};

TEST_P(FullFileSystemRecord, NeverCostsTheOwnersSettings) {
    const Fullness& row = GetParam();
    const QByteArray settings = "[update]\nstreams=3\n[Channel]\nbeta=false\n";
    ASSERT_TRUE(writeFile(record(), settings));
    ASSERT_EQ(::chown(native(record()).constData(), OtherUser::kId, OtherUser::kId), 0);
    const QString small = row.smallTemporaryDirectory ? m_sandbox.root() + "/small-tmp" : inst();
    // The install holds the updater itself.
    const qint64 size = row.smallTemporaryDirectory ? 2 << 20 : 64 << 20;
    SmallFileSystem fileSystem(small, size, OtherUser::kId, !row.smallTemporaryDirectory);
    if (!fileSystem.unavailable().isEmpty()) GTEST_SKIP() << fileSystem.unavailable().toStdString();
    if (row.smallTemporaryDirectory) {
        m_sandbox.setEnv("TMPDIR", small);
        if (row.log) ASSERT_TRUE(writeFile(small + "/hw3_update_log", {}));
    }
    ASSERT_TRUE(fileSystem.leaveFree(row.freeKiB < 0 ? 1 << 20 : row.freeKiB * 1024));

    // A run that fails in its main task says so in a box and leaves its window open: it is
    // over once that box is shown.
    const std::unique_ptr<QProcess> process = start(Runner::Owner, 2);
    const auto cancelled = [&] {
        for (const Box& box : m_sandbox.boxes())
            if (box.text.startsWith("Update cancelled.")) return true;
        return false;
    };
    ASSERT_TRUE(waitFor([&] { return process->state() == QProcess::NotRunning || cancelled(); },
                        std::chrono::seconds(60)));
    const int status =
        process->state() == QProcess::NotRunning && process->exitStatus() == QProcess::NormalExit
            ? process->exitCode()
            : -1;
    const QList<Box> boxes = m_sandbox.boxes();
    const QString outcome = QString("status %1, box: %2").arg(status).arg(boxes.value(0).text);
    ASSERT_TRUE(S_ISREG(statOf(record()).st_mode))
        << "update.ini is gone; " << outcome.toStdString();
    const QSettings kept(record(), QSettings::IniFormat);
    EXPECT_EQ(kept.value("update/streams").toString(), "3") << outcome.toStdString();
    EXPECT_EQ(kept.value("Channel/beta").toString(), "false") << outcome.toStdString();
    EXPECT_EQ(statOf(record()).st_uid, OtherUser::kId);
    for (const Box& box : boxes) {
        if (!box.text.startsWith("Could not write the update session record")) continue;
        EXPECT_TRUE(box.text.contains(small + "/") || box.text.contains(small + " "))
            << box.text.toStdString();
        EXPECT_TRUE(box.text.contains("No space left on device")) << box.text.toStdString();
    }
    EXPECT_TRUE(QDir(small).entryList({"hollerwire_ini_*"}, QDir::AllEntries).isEmpty());
    if (row.freeKiB < 0) expectInstalled(status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Degrees, FullFileSystemRecord,
    ::testing::Values(Fullness{true, 0, false}, Fullness{true, 4, false}, Fullness{true, 8, false},
                      Fullness{true, 12, false}, Fullness{true, -1, false}, Fullness{true, 0, true},
                      Fullness{true, 4, true}, Fullness{true, 8, true}, Fullness{true, 12, true},
                      Fullness{true, -1, true}, Fullness{false, 0, false},
                      Fullness{false, 4, false}, Fullness{false, 8, false},
                      Fullness{false, 12, false}, Fullness{false, -1, false}),
    [](const auto& info) {
        const Fullness& row = info.param;
        return std::string(row.smallTemporaryDirectory ? "Tmp" : "Install") +
               (row.freeKiB < 0 ? std::string("Room") : std::to_string(row.freeKiB) + "KiB") +
               (row.log ? "Log" : "");
    });

// What a third user (not the install's owner) puts at update.ini in an install others may add
// names to (mode 1777): a link to a file outside the install that the runner may write, a
// FIFO that no one writes, a file of theirs that anyone may write. A run of root or of the owner
// neither follows, waits on, nor adopts it: it puts it aside under a name of its own and
// installs; the file outside is unchanged.
struct Planted {
    const char* name;
    // Made by the third user at path; outside is a file the runner may write.
    std::function<bool(const QString& path, const QString& outside)> plant;
    // What the thing put aside must be.
    std::function<bool(const struct stat& info, const QString& path)> isIt;
};

struct PlantedRow {
    Planted planted;
    bool byRoot;
};

void PrintTo(const PlantedRow& row, std::ostream* os) {
    *os << row.planted.name << (row.byRoot ? " under root's run" : " under the owner's run");
}

const QByteArray kTheirs = "[update]\nproxy=127.0.0.1:9\n[Channel]\nalpha=http://127.0.0.1:9/\n";

const Planted kLink{
    "LinkOutside",
    [](const QString& path, const QString& outside) {
        return ::symlink(native(outside).constData(), native(path).constData()) == 0;
    },
    [](const struct stat& info, const QString& path) {
        return S_ISLNK(info.st_mode) && QFileInfo(path).symLinkTarget().endsWith("/outside");
    }};
const Planted kFifo{"Fifo",
                    [](const QString& path, const QString&) {
                        return ::mkfifo(native(path).constData(), 0666) == 0;
                    },
                    [](const struct stat& info, const QString&) { return S_ISFIFO(info.st_mode); }};
const Planted kWritableByAll{"FileAnyoneMayWrite",
                             [](const QString& path, const QString&) {
                                 return writeFile(path, kTheirs) &&
                                        ::chmod(native(path).constData(), 0666) == 0;
                             },
                             [](const struct stat& info, const QString& path) {
                                 return S_ISREG(info.st_mode) && readFile(path) == kTheirs;
                             }};

class PlantedRecord : public RecordInstall, public ::testing::WithParamInterface<PlantedRow> {};

TEST_P(PlantedRecord, IsPutAsideAndTheRunInstalls) {
    const PlantedRow& row = GetParam();
    ASSERT_EQ(::chmod(native(inst()).constData(), 01777), 0);
    // A file of the runner's outside the install: root's alone, or the owner's.
    const QString outside = m_sandbox.root() + "/outside";
    const QByteArray outsideBytes = "not a record\n";
    ASSERT_TRUE(writeFile(outside, outsideBytes));
    if (!row.byRoot) {
        ASSERT_EQ(::chown(native(outside).constData(), OtherUser::kId, OtherUser::kId), 0);
    }
    ASSERT_EQ(::chmod(native(outside).constData(), 0600), 0);
    const ChildEnd planted = runInChild([&] {
        if (!becomeInstallOwner()) return kChildCannot;
        return row.planted.plant(record(), outside) ? 0 : 1;
    });
    ASSERT_TRUE(planted.exited);
    ASSERT_EQ(planted.status, 0);
    ASSERT_EQ(statOf(record()).st_uid, kInstallOwner);

    expectInstalled(run(row.byRoot ? Runner::Root : Runner::Owner, 2), 2);
    EXPECT_EQ(readFile(outside), outsideBytes);
    EXPECT_EQ(fileMode(outside), 0600);
    expectNoneOrTheOwnersRecord();
    const QStringList aside =
        QDir(inst()).entryList({"update.ini.stale*"}, QDir::AllEntries | QDir::System);
    ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
    const QString put = inst() + "/" + aside.first();
    const struct stat info = statOf(put);
    EXPECT_EQ(info.st_uid, kInstallOwner);
    EXPECT_TRUE(row.planted.isIt(info, put));
}

INSTANTIATE_TEST_SUITE_P(ByAThirdUser, PlantedRecord,
                         ::testing::Values(PlantedRow{kLink, true}, PlantedRow{kLink, false},
                                           PlantedRow{kFifo, true}, PlantedRow{kFifo, false},
                                           PlantedRow{kWritableByAll, true},
                                           PlantedRow{kWritableByAll, false}),
                         [](const auto& info) {
                             return std::string(info.param.planted.name) +
                                    (info.param.byRoot ? "Root" : "Owner");
                         });

// A third user who may add names to the install (mode 1777) puts a file of theirs at update.ini
// and takes, beforehand, a hundred names it could be put aside under. The run of root or of the
// owner still puts it aside, under a name of its own, and installs; the names taken stay the
// third user's, as they were.
class NamesTakenBesideRecord : public RecordInstall, public ::testing::WithParamInterface<bool> {};

TEST_P(NamesTakenBesideRecord, DoNotKeepTheRecordFromBeingPutAside) {
    const bool byRoot = GetParam();
    ASSERT_EQ(::chmod(native(inst()).constData(), 01777), 0);
    QStringList taken{"update.ini.stale"};
    for (int k = 1; k <= 99; ++k) taken << "update.ini.stale." + QString::number(k);
    const ChildEnd planted = runInChild([&] {
        if (!becomeInstallOwner()) return kChildCannot;
        for (const QString& name : taken)
            if (!writeFile(inst() + "/" + name, name.toUtf8())) return 1;
        return kWritableByAll.plant(record(), {}) ? 0 : 1;
    });
    ASSERT_TRUE(planted.exited);
    ASSERT_EQ(planted.status, 0);

    expectInstalled(run(byRoot ? Runner::Root : Runner::Owner, 2), 2);
    expectNoneOrTheOwnersRecord();
    QStringList aside =
        QDir(inst()).entryList({"update.ini.stale*"}, QDir::AllEntries | QDir::System);
    for (const QString& name : taken) {
        EXPECT_TRUE(aside.removeOne(name)) << name.toStdString();
        EXPECT_EQ(statOf(inst() + "/" + name).st_uid, kInstallOwner);
        EXPECT_EQ(readFile(inst() + "/" + name), name.toUtf8());
    }
    ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
    const QString put = inst() + "/" + aside.first();
    EXPECT_EQ(statOf(put).st_uid, kInstallOwner);
    EXPECT_TRUE(kWritableByAll.isIt(statOf(put), put));
}

INSTANTIATE_TEST_SUITE_P(ByAThirdUser, NamesTakenBesideRecord, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Root" : "Owner"; });

// A run that may not put aside what another user put at update.ini (the install is root's, mode
// 1777, and neither the name nor the install is the runner's) ends at once with a box that says
// so, and leaves the thing as it is.
TEST_F(RecordInstall, WhatCannotBePutAsideEndsTheRunWithABox) {
    ASSERT_EQ(::chown(native(inst()).constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(native(inst()).constData(), 01777), 0);
    const ChildEnd planted = runInChild([&] {
        if (!becomeInstallOwner()) return kChildCannot;
        return kFifo.plant(record(), {}) ? 0 : 1;
    });
    ASSERT_TRUE(planted.exited);
    ASSERT_EQ(planted.status, 0);

    EXPECT_EQ(run(Runner::Owner, 2), 2);
    const QList<Box> boxes = m_sandbox.boxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.at(0).title, "Error");
    EXPECT_EQ(boxes.at(0).text.toStdString(),
              ("The update settings file " + record() +
               " is not one this run may use, and it cannot be put aside: Operation not "
               "permitted.")
                  .toStdString());
    EXPECT_TRUE(S_ISFIFO(statOf(record()).st_mode));
    EXPECT_EQ(readFile(inst() + "/plain.cfg"), "old\n");
}

// What is planted at the hand-over file's name in a session directory, and at the updater file's
// name, is neither followed nor waited on when the record is carried over, checked or dropped:
// each call returns at once (a child that waits is ended by an alarm) and changes nothing.
class PlantedAtARecordsName : public InProcessTest,
                              public ::testing::WithParamInterface<PlantedFile> {};

TEST_P(PlantedAtARecordsName, IsNeitherFollowedNorWaitedOn) {
    const QString session = tmp() + "/hollerwire_temp_3";
    ASSERT_TRUE(QDir().mkpath(session));
    ASSERT_EQ(::chmod(native(session).constData(), 0700), 0);
    const QByteArray record = "[current]\nversion=2\ndir=" + session.toUtf8() +
                              "\nhw3dir=" + updaterDir().toUtf8() + "\ntype=update_linux_amd64\n";
    for (const bool handOver : {true, false}) {
        SCOPED_TRACE(handOver ? "the hand-over file" : "the updater file");
        const QString named = handOver ? session + "/update.ini" : updaterDir() + "/update.ini";
        QFile::remove(session + "/update.ini");
        QFile::remove(session + "/target");
        QFile::remove(updaterDir() + "/target");
        ASSERT_TRUE(!handOver || writeFile(updaterDir() + "/update.ini", record));
        if (!handOver) QFile::remove(named);
        ASSERT_TRUE(GetParam().plant(named));
        const ChildEnd end = runInChild([&] {
            ::alarm(20);
            if (!handOver) return UpdateIniData::removeRecord() ? 1 : 0;
            return (UpdateIniData::recordsSession(session, updaterDir()) ? 1 : 0) |
                   (UpdateIniData::modifyTempIni(session) ? 2 : 0);
        });
        EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
        EXPECT_EQ(end.status, 0);
        const QString target = QFileInfo(named).path() + "/target";
        if (QFileInfo(named).isSymLink()) {
            EXPECT_EQ(readFile(target), "kept");
        }
        const struct stat info = statOf(named);
        EXPECT_NE(info.st_mode, 0u);
        EXPECT_FALSE(S_ISREG(info.st_mode) && info.st_uid == ::geteuid());
    }
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedAtARecordsName,
                         ::testing::Values(PlantedFile{"LinkToAFile", plantLinkToAFile, false},
                                           PlantedFile{"Fifo", plantFifo, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
