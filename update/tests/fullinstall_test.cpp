// An install on a file system that runs out of room while the client's files are written. Every
// way a file gets into the install (a copy, a gzip or packed unpack, a patch's output) checks its
// writes to the end: a write that fails leaves no file under the name and says which file and
// why. A whole client phase, the owner's and root's, on a small file system filled to several
// degrees: one without room for the new files ends rolled back, version 1 byte for byte, with a
// box that names the file and the reason and without starting the client; one with room installs
// version 2 whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>

#include "fileroad.h"
#include "fixturetools.h"
#include "otheruser.h"
#include "sandbox.h"
#include "slowfiletasks.h"
#include "smallfilesystem.h"
#include "testsupport.h"

namespace {

using namespace testsupport;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

const qint64 kSmall = 2 << 20;

const QString kNoRoom = QString::fromLocal8Bit(std::strerror(ENOSPC));

// The four ways a file is written into the install, each into a file system with no room left:
// the step fails, says which file could not be written and why, and leaves no file there.
class FullFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        ASSERT_TRUE(m_scratch.isValid());
        m_small = std::make_unique<SmallFileSystem>(inst(), kSmall, 0);
        if (!m_small->unavailable().isEmpty()) GTEST_SKIP() << m_small->unavailable().toStdString();
    }

    QString inst() const { return m_scratch.path() + "/inst"; }
    QString in(const QString& name) const { return m_scratch.path() + "/" + name; }

    QTemporaryDir m_scratch;
    std::unique_ptr<SmallFileSystem> m_small;
};

TEST_F(FullFileSystem, EveryWriteIntoTheInstallIsCheckedToItsEnd) {
    const QByteArray oldBytes = noise(6000, 1);
    QByteArray newBytes = oldBytes;
    newBytes.replace(10, 4, "NEW!");
    const QByteArray content = noise(9000, 2);
    ASSERT_TRUE(writeFile(in("copy"), content));
    ASSERT_TRUE(writeFile(in("gz"), gzipBytes(content, in("gz-scratch"))));
    ASSERT_TRUE(writeFile(in("packed"), makePlainPacked(content)));
    ASSERT_TRUE(writeFile(in("old"), oldBytes));
    ASSERT_TRUE(writeFile(in("patch"),
                          runHwpatchTool("ensemble", {oldBytes, newBytes}, in("patch-scratch"))));
    struct Case {
        const char* name;
        std::function<ASyncFunc*(const QString& dst)> make;
    };
    const QList<Case> cases{
        {"copy", [&](const QString& dst) { return new FileCopyFunc(in("copy"), dst); }},
        {"gzip unpack", [&](const QString& dst) { return new FileUnpackFunc_Zip(in("gz"), dst); }},
        {"packed unpack",
         [&](const QString& dst) { return new FileUnpackFunc_lzma2(in("packed"), dst); }},
        {"patch",
         [&](const QString& dst) { return new FileFuncPatch(in("old"), in("patch"), dst); }},
    };
    // No room at all, and room for less than the file.
    for (const qint64 room : {0, 4096}) {
        ASSERT_TRUE(m_small->leaveFree(room));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", free " + std::to_string(room));
            const QString dst = inst() + "/" + c.name;
            std::unique_ptr<ASyncFunc> func(c.make(dst));
            const auto errors = recordTexts(func.get(), &ASyncFunc::error);
            EXPECT_FALSE(func->run());
            EXPECT_EQ(errors->join('\n').toStdString(),
                      ("Could not write '" + dst + "': " + kNoRoom).toStdString());
            EXPECT_EQ(QDir(inst())
                          .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                          .join(' ')
                          .toStdString(),
                      "filler");
            EXPECT_EQ(m_small->freeBytes(), room);
        }
    }
    // With room each writes its file whole and reports nothing.
    ASSERT_TRUE(QFile::remove(inst() + "/filler"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dst = inst() + "/" + c.name;
        std::unique_ptr<ASyncFunc> func(c.make(dst));
        const auto errors = recordTexts(func.get(), &ASyncFunc::error);
        EXPECT_TRUE(func->run());
        EXPECT_TRUE(errors->isEmpty());
        EXPECT_EQ(readFile(dst), c.name == std::string("patch") ? newBytes : content);
    }
}

// One line per entry, for comparisons whose failures name what changed.
std::string describe(const TreeSnapshot& tree) {
    std::string text;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it)
        text += it.key().toStdString() + ": " + it.value().toStdString() + "\n";
    return text;
}

// Who runs the client phase: the install's owner (the tests' other user) in a session of their
// own, or root in a session of root's in the owner's install.
enum class Runner { Owner, Root };
// What version 2 changes: only the settings file (copied), or one file by each way.
enum class Release { SettingsOnly, EveryWay };

struct Fullness {
    const char* name;
    Runner runner;
    Release release;
    qint64 freeBytes;  // -1: as much as the file system has after version 1
    bool installs;
};

void PrintTo(const Fullness& row, std::ostream* os) {
    *os << row.name;
}

const QByteArray kOldSettings = "version=1\n";
const QByteArray kNewSettings = "version=2\nvolume=5\n";

// Version 1 installed on a small file system, version 2 on the stand-in: a settings file that is
// copied and, in the release that changes every way, a data file unpacked from gzip, a program
// unpacked from a packed file and a table that is patched. A client phase of version 2 is started
// by hand, as the updater phase leaves it.
class FullInstall : public ::testing::TestWithParam<Fullness> {
protected:
    void SetUp() override {
        const QString why = OtherUser::unavailable();
        if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
        m_small = std::make_unique<SmallFileSystem>(small(), kSmall, 0, true);
        if (!m_small->unavailable().isEmpty()) GTEST_SKIP() << m_small->unavailable().toStdString();

        m_v1 = {{"settings.cfg", kOldSettings},
                {"data.bin", noise(20000, 1)},
                {"core.bin", noise(9000, 2)},
                {"table.dat", noise(6000, 3)}};
        m_v2 = m_v1;
        m_v2["settings.cfg"] = kNewSettings;
        const bool everyWay = GetParam().release == Release::EveryWay;
        if (everyWay) {
            m_v2["data.bin"] = noise(20000, 4);
            m_v2["core.bin"] = noise(9000, 5);
            m_v2["table.dat"].replace(100, 5, "NEWER");
        }

        StandinOptions options;
        options.root = m_sandbox.root() + "/srv";
        VersionFolder v(options.root + "/files", 2);
        const QString scratch = m_sandbox.root() + "/scratch";
        const auto five = [&](const QString& name, const QByteArray& download,
                              const QByteArray& installed, const QString& target) {
            return name + "=" + v.put("client", name, download) + "::" + sha512Hex(installed) +
                   "::" + QString::number(installed.size()) + "::" + target + "\n";
        };
        const QByteArray patch =
            runHwpatchTool("ensemble", {m_v1["table.dat"], m_v2["table.dat"]}, scratch);
        ASSERT_FALSE(patch.isEmpty());
        QString client =
            "[client]\nsettings.cfg=" + v.put("client", "settings.cfg", kNewSettings) + "\n";
        if (everyWay)
            client += five("data.bin.gz", gzipBytes(m_v2["data.bin"], scratch), m_v2["data.bin"],
                           "data.bin") +
                      five("core.bin._lzma2_", makePlainPacked(m_v2["core.bin"]), m_v2["core.bin"],
                           "core.bin") +
                      five("table.dat._lzma2_", makePlainPacked(m_v2["table.dat"]),
                           m_v2["table.dat"], "table.dat") +
                      five("table.dat.v1_patch_", patch, m_v1["table.dat"], "table.dat");
        ASSERT_TRUE(v.publishDescription("hw3_client_linux_amd64.ini", client.toUtf8()));
        m_service = std::make_unique<UpdateServiceStandin>(options);
        ASSERT_TRUE(m_service->started());
        m_sandbox.setEnv("HW3_UPDATE_BANNER_PORT", QString::number(closedPort()));
        m_sandbox.enableLog();

        ASSERT_TRUE(QDir().mkpath(inst()));
        for (auto it = m_v1.cbegin(); it != m_v1.cend(); ++it)
            put(inst() + "/" + it.key(), it.value(), 0644);
        put(inst() + "/hw3client_runscript.sh",
            "#!/bin/sh\necho started > \"" + native(out("client-started")) + "\"\n", 0755);
        // As the updater phase leaves it.
        put(inst() + "/update.lock", {}, 0600);
        ASSERT_TRUE(QDir().mkpath(out()));
        m_channel = QString("[Channel]\nalpha=http://%1/files\nalphaRevno=2\n")
                        .arg(m_service->host())
                        .toUtf8();
        put(m_sandbox.configDir() + "/update.ini", m_channel, 0600);

        const QString owner = QString("%1:%1").arg(OtherUser::kId);
        ASSERT_TRUE(runProgram("chown", {"-R", owner, inst(), out()}));
        if (GetParam().runner == Runner::Owner) {
            const QString root = m_sandbox.root();
            ASSERT_TRUE(writeFile(root + "/boxes.jsonl", {}));
            ASSERT_TRUE(
                runProgram("chown", {"-R", owner, m_sandbox.tmp(), m_sandbox.home(),
                                     m_sandbox.configDir(), root + "/run", root + "/boxes.jsonl"}));
            ASSERT_EQ(::chmod(native(root).constData(), 0711), 0);
        } else {
            // Root's own directories; the session is in root's temporary directory.
            m_environment = m_sandbox.environment();
            m_environment.insert("TMPDIR", m_sandbox.root() + "/root-tmp");
            ASSERT_TRUE(QDir().mkpath(m_environment.value("TMPDIR")));
            writeFile(m_environment.value("TMPDIR") + "/hw3_update_log", {});
        }
        ASSERT_NO_FATAL_FAILURE(prepareSession());
    }

    void TearDown() override {
        if (m_run) {
            m_run->kill();
            m_run->waitForFinished(10000);
        }
        m_run.reset();
    }

    static void put(const QString& path, const QByteArray& bytes, mode_t mode) {
        writeFile(path, bytes);
        ::chmod(native(path).constData(), mode);
    }

    QString small() const { return m_sandbox.root() + "/small"; }
    QString inst() const { return small() + "/inst"; }
    QString out(const QString& name = {}) const { return m_sandbox.root() + "/out/" + name; }
    QString tmp() const {
        return GetParam().runner == Runner::Owner ? m_sandbox.tmp() : m_environment.value("TMPDIR");
    }
    QString session() const { return tmp() + "/hollerwire_temp_0"; }

    // The session directory the updater phase hands over: the updater and the run's record.
    void prepareSession() {
        ASSERT_TRUE(QDir().mkpath(session()));
        ASSERT_EQ(::chmod(native(session()).constData(), 0700), 0);
        ASSERT_TRUE(QFile::copy(m_sandbox.updater(), session() + "/update"));
        ASSERT_EQ(::chmod(native(session() + "/update").constData(), 0755), 0);
        put(session() + "/update.ini",
            m_channel + QString("[current]\nversion=2\ndir=%1\nhw3dir=%2\n"
                                "type=client_linux_amd64\n")
                            .arg(session(), inst())
                            .toUtf8(),
            0600);
        if (GetParam().runner == Runner::Owner) {
            ASSERT_TRUE(
                runProgram("chown", {"-R", QString("%1:%1").arg(OtherUser::kId), session()}));
        }
    }

    void startClientPhase() {
        const QStringList argv{session() + "/update", "--clientupdate", "client_linux_amd64", "2",
                               "#"};
        if (GetParam().runner == Runner::Owner) {
            m_run = OtherUser::start(argv, m_sandbox.environment(), session());
        } else {
            m_run = std::make_unique<QProcess>();
            m_run->setProcessEnvironment(m_environment);
            m_run->setWorkingDirectory(session());
            m_run->start(argv.first(), argv.mid(1));
            m_run->waitForStarted(10000);
        }
    }

    // The install without the run's lock file.
    TreeSnapshot installed() const {
        TreeSnapshot tree = snapshotTree(inst());
        tree.remove("update.lock");
        return tree;
    }

    UpdaterSandbox m_sandbox;
    std::unique_ptr<SmallFileSystem> m_small;
    std::unique_ptr<UpdateServiceStandin> m_service;
    QProcessEnvironment m_environment;
    std::unique_ptr<QProcess> m_run;
    QMap<QString, QByteArray> m_v1, m_v2;
    QByteArray m_channel;
};

TEST_P(FullInstall, InstallsVersion2WholeOrRollsBackAndSaysWhichFileAndWhy) {
    const Fullness& row = GetParam();
    if (row.freeBytes >= 0) {
        ASSERT_TRUE(m_small->leaveFree(row.freeBytes));
    }
    const TreeSnapshot before = installed();
    startClientPhase();

    if (row.installs) {
        ASSERT_TRUE(m_run->waitForFinished(60000));
        EXPECT_EQ(m_run->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_run->exitCode(), 0);
        const QList<Box> boxes = m_sandbox.boxes();
        EXPECT_TRUE(boxes.isEmpty()) << boxes.value(0).text.toStdString();
        for (auto it = m_v2.cbegin(); it != m_v2.cend(); ++it)
            EXPECT_EQ(sha512Hex(readFile(inst() + "/" + it.key())), sha512Hex(it.value()))
                << it.key().toStdString();
        EXPECT_TRUE(waitFor([&] { return QFileInfo::exists(out("client-started")); },
                            std::chrono::seconds(30)));
        const QStringList names =
            QDir(inst()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(names, QStringList({"core.bin", "data.bin", "hw3client_runscript.sh",
                                      "settings.cfg", "table.dat"}));
        return;
    }

    ASSERT_TRUE(m_sandbox.waitForBox("Update cancelled. Push \"Details\" to check reasons.",
                                     std::chrono::seconds(60)));
    QStringList errors;
    for (const Box& box : m_sandbox.boxes())
        if (box.title == "Error") errors << box.text;
    EXPECT_FALSE(errors.isEmpty());
    // Two replacements may run at once: either may be the one that finds no room.
    for (const QString& text : errors) {
        EXPECT_TRUE(text.startsWith("Could not write '" + inst() + "/")) << text.toStdString();
        EXPECT_TRUE(text.endsWith("': " + kNoRoom)) << text.toStdString();
    }
    EXPECT_EQ(describe(installed()), describe(before));
    EXPECT_FALSE(QFileInfo::exists(out("client-started")));
    // The run has not ended as a success: its window waits with the boxes.
    EXPECT_EQ(m_run->state(), QProcess::Running);
}

INSTANTIATE_TEST_SUITE_P(
    FreeSpace, FullInstall,
    ::testing::Values(
        Fullness{"OwnerSettingsOnly0KiB", Runner::Owner, Release::SettingsOnly, 0, false},
        Fullness{"OwnerSettingsOnly4KiB", Runner::Owner, Release::SettingsOnly, 4096, false},
        Fullness{"OwnerSettingsOnly8KiB", Runner::Owner, Release::SettingsOnly, 8192, true},
        Fullness{"Owner0KiB", Runner::Owner, Release::EveryWay, 0, false},
        Fullness{"Owner4KiB", Runner::Owner, Release::EveryWay, 4096, false},
        Fullness{"Owner8KiB", Runner::Owner, Release::EveryWay, 8192, false},
        Fullness{"Owner12KiB", Runner::Owner, Release::EveryWay, 12288, false},
        Fullness{"Owner24KiB", Runner::Owner, Release::EveryWay, 24576, false},
        Fullness{"OwnerRoomEnough", Runner::Owner, Release::EveryWay, -1, true},
        Fullness{"RootSettingsOnly0KiB", Runner::Root, Release::SettingsOnly, 0, false},
        Fullness{"RootSettingsOnly8KiB", Runner::Root, Release::SettingsOnly, 8192, true},
        Fullness{"Root0KiB", Runner::Root, Release::EveryWay, 0, false},
        Fullness{"Root8KiB", Runner::Root, Release::EveryWay, 8192, false},
        Fullness{"Root24KiB", Runner::Root, Release::EveryWay, 24576, false},
        Fullness{"RootRoomEnough", Runner::Root, Release::EveryWay, -1, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
