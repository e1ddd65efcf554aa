// The run record in update.ini and the update engine's session handling.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <functional>
#include <memory>

#include "abandonedsessions.h"
#include "childprocess.h"
#include "configuration.h"
#include "fileroad.h"
#include "inprocess.h"
#include "otheruser.h"
#include "sessionlock.h"
#include "smallfilesystem.h"
#include "testsupport.h"
#include "updateengine.h"
#include "updateinidata.h"

namespace {

using testsupport::fileMode;
using testsupport::OtherUser;
using testsupport::readFile;
using testsupport::snapshotTree;
using testsupport::TreeSnapshot;
using testsupport::waitFor;
using testsupport::writeFile;

class RunRecord : public testsupport::InProcessTest {
protected:
    QString ini() const { return updaterDir() + "/update.ini"; }
    QString value(const QString& file, const QString& key) const {
        return QSettings(file, QSettings::IniFormat).value(key).toString();
    }
};

TEST_F(RunRecord, ValidityRules) {
    const QString dir = tmp() + "/hollerwire_temp_4";
    QDir().mkpath(dir);
    writeFile(tmp() + "/plain", "x");
    struct Case {
        QByteArray current;
        bool valid;
    };
    const QList<Case> cases{
        {"version=12\ndir=" + dir.toUtf8() + "\nhw3dir=/opt/c\ntype=update_linux_amd64\n", true},
        {"version=12a\ndir=" + dir.toUtf8() + "\ntype=t\n", false},
        {"dir=" + dir.toUtf8() + "\ntype=t\n", false},
        {"version=12\ndir=" + dir.toUtf8() + "\ntype=\n", false},
        {"version=12\ndir=" + tmp().toUtf8() + "/gone\ntype=t\n", false},
        {"version=12\ndir=" + tmp().toUtf8() + "/plain\ntype=t\n", true},
        {"version=12\ndir=" + dir.toUtf8() + "\ntype=t\n", true},  // hw3dir may be missing
    };
    for (const Case& c : cases) {
        writeFile(ini(), "[current]\n" + c.current);
        int version = -5;
        QString type = "untouched", gotDir = "untouched", hw3dir = "untouched";
        EXPECT_EQ(UpdateIniData::get(&version, &type, &gotDir, &hw3dir), c.valid)
            << c.current.constData();
        if (!c.valid) {
            EXPECT_EQ(version, -5);
            EXPECT_EQ(type, "untouched");
        } else {
            EXPECT_EQ(version, 12);
        }
    }
}

TEST_F(RunRecord, ModifyKeepsOtherSectionsAndRemoveDropsOnlyTheRecord) {
    writeFile(ini(), "[Channel]\nbeta=true\n[update]\nproxy=http://p:3\n");
    ASSERT_TRUE(UpdateIniData::modify(9, tmp(), "/opt/c", "update_linux_amd64"));
    EXPECT_EQ(value(ini(), "current/version"), "9");
    EXPECT_EQ(value(ini(), "Channel/beta"), "true");
    EXPECT_EQ(value(ini(), "update/proxy"), "http://p:3");

    ASSERT_TRUE(UpdateIniData::removeRecord());
    EXPECT_TRUE(QFileInfo::exists(ini()));
    EXPECT_EQ(value(ini(), "current/version"), "");
    EXPECT_EQ(value(ini(), "update/proxy"), "http://p:3");

    writeFile(ini(), "");
    ASSERT_TRUE(UpdateIniData::modify(9, tmp(), "", "t"));
    ASSERT_TRUE(UpdateIniData::removeRecord());
    EXPECT_FALSE(QFileInfo::exists(ini()));  // nothing else was left
}

// Lines that are no setting ('#' comments, with or without '=', lines QSettings cannot parse)
// cost themselves alone: the record is read with the other settings, written without them, and
// dropped again. A file with content in which not one line is a setting (a text in UTF-16 too,
// whose every other byte is NUL) is put aside before the run reads it, as it is, and the run
// starts afresh.
TEST_F(RunRecord, LinesThatAreNoSettingCostOnlyThemselves) {
    struct Case {
        const char* what;
        QByteArray text;
        bool putAside;
    };
    const QString utf16 = "[update]\nstreams=3\n";
    const QList<Case> cases{
        {"comment line", "# settings of this install\n[update]\nstreams=3\n", false},
        {"line without '='", "[Channel]\nbeta=true\nkept by hand\n[update]\nstreams=3\n", false},
        {"unclosed section", "[update\n[update]\nstreams=3\n", false},
        {"comment lines holding '='", "#streams=5\n[update]\n#proxy=http://p:3\nstreams=3\n",
         false},
        {"no setting at all", "# settings of this install\nkept by hand\n", true},
        {"only ';' comments", "; settings of this install\n; none yet\n", true},
        {"only a section header", "[update]\n", true},
        {"only blank lines", "\n \n\n", true},
        {"UTF-16",
         QByteArray("\xff\xfe", 2) +
             QByteArray(reinterpret_cast<const char*>(utf16.utf16()), utf16.size() * 2),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& name : QDir(updaterDir()).entryList(QDir::Files))
            QFile::remove(updaterDir() + "/" + name);
        ASSERT_TRUE(writeFile(ini(), c.text));
        QString why;
        ASSERT_TRUE(UpdateIniData::makeOwn(&why)) << why.toStdString();
        const QStringList aside = QDir(updaterDir()).entryList({"update.ini.stale.*"});
        if (c.putAside) {
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(readFile(updaterDir() + "/" + aside.first()), c.text);
            EXPECT_FALSE(QFileInfo::exists(ini()));
        } else {
            EXPECT_TRUE(aside.isEmpty());
        }
        ASSERT_TRUE(UpdateIniData::modify(9, tmp(), "/opt/c", "t", &why)) << why.toStdString();
        int version = 0;
        EXPECT_TRUE(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
        EXPECT_EQ(version, 9);
        ASSERT_TRUE(UpdateIniData::removeRecord());
        EXPECT_EQ(value(ini(), "current/version"), "");
        if (c.putAside) {
            EXPECT_FALSE(QFileInfo::exists(ini()));  // nothing else was left
            continue;
        }
        EXPECT_EQ(value(ini(), "update/streams"), "3");
        // Left out, not written back escaped (a '#' key reads back from "%23").
        const QStringList keys = QSettings(ini(), QSettings::IniFormat).allKeys();
        EXPECT_TRUE(keys.filter("#").isEmpty()) << readFile(ini()).constData();
    }
}

// One bound of 1 MiB for the file a run reads and the file it writes: a file that the record
// would take over it is put aside, as one over it is, and the record starts a new file, which
// the run reads back and hands over; a file with room for the record keeps its settings.
TEST_F(RunRecord, TheRecordNeverTakesTheFileOverTheBound) {
    const QString session = tmp() + "/hollerwire_temp_0";
    ASSERT_TRUE(QDir().mkpath(session));
    const QByteArray head = "[update]\nstreams=3\nnote=";
    struct Case {
        const char* what;
        int bytes;
        bool putAside;
    };
    for (const Case& c :
         {Case{"with room for the record", (1 << 20) - 1024, false},
          Case{"of exactly 1 MiB", 1 << 20, true}, Case{"over 1 MiB", (1 << 20) + 1, true}}) {
        SCOPED_TRACE(c.what);
        for (const QString& name : QDir(updaterDir()).entryList(QDir::Files))
            QFile::remove(updaterDir() + "/" + name);
        const QByteArray text = head + QByteArray(c.bytes - head.size() - 1, 'x') + "\n";
        ASSERT_TRUE(writeFile(ini(), text));
        QString why;
        ASSERT_TRUE(UpdateIniData::makeOwn(&why)) << why.toStdString();
        ASSERT_TRUE(UpdateIniData::modify(9, session, "/opt/c", "t", &why)) << why.toStdString();
        EXPECT_LE(QFileInfo(ini()).size(), 1 << 20);
        EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
        EXPECT_TRUE(UpdateIniData::modifyTempIni(session, &why)) << why.toStdString();
        const QStringList aside = QDir(updaterDir()).entryList({"update.ini.stale.*"});
        if (c.putAside) {
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(readFile(updaterDir() + "/" + aside.first()), text);
            EXPECT_EQ(value(ini(), "update/streams"), "");
        } else {
            EXPECT_TRUE(aside.isEmpty());
            EXPECT_EQ(value(ini(), "update/streams"), "3");
        }
    }
}

// A record that cannot be written says why, in a clause for the user's box.
TEST_F(RunRecord, UnwritableRecordIsReportedWithItsReason) {
    QDir().mkpath(ini());  // a directory where the file should be
    QString why;
    EXPECT_FALSE(UpdateIniData::modify(9, tmp(), "", "t", &why));
    EXPECT_EQ(why, "it is not a plain file this run may use");
    QDir().rmdir(ini());

    // A directory the runner (another user) may not write into.
    const QString unavailable = OtherUser::unavailable();
    if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(root()).constData(), 0711), 0);
    const testsupport::ChildEnd end = testsupport::runInChild([&] {
        if (::setresgid(OtherUser::kId, OtherUser::kId, OtherUser::kId) != 0 ||
            ::setresuid(OtherUser::kId, OtherUser::kId, OtherUser::kId) != 0)
            return testsupport::kChildCannot;
        qputenv("TMPDIR", "/tmp");
        QString denied;
        if (UpdateIniData::modify(9, "/tmp", "", "t", &denied)) return 1;
        return denied == "Permission denied" ? 0 : 2;
    });
    ASSERT_TRUE(end.exited);
    ASSERT_NE(end.status, testsupport::kChildCannot);
    EXPECT_EQ(end.status, 0);
}

// What a killed run of root leaves in the installation of another owner: the updater file as
// root's, which the owner may replace but not write. The owner's run (here a child switched to
// the other user) puts an own copy in its place, with the file's content and permission bits,
// and can then drop the record; a file it cannot even read is put aside, as it is, and the run
// goes on without it.
TEST_F(RunRecord, AnotherUsersFileIsMadeOwnWhereItCanBeReadAndPutAsideWhereNot) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_EQ(::chown(QFile::encodeName(updaterDir()).constData(), OtherUser::kId, OtherUser::kId),
              0);
    ASSERT_EQ(::chmod(QFile::encodeName(root()).constData(), 0711), 0);
    const QByteArray file = "[update]\nstreams=3\n[current]\nversion=2\ndir=" + tmp().toUtf8() +
                            "\nhw3dir=" + updaterDir().toUtf8() + "\ntype=update_linux_amd64\n";
    const auto aside = [&] {
        const QStringList names = QDir(updaterDir()).entryList({"update.ini.stale.*"});
        return names.size() == 1 ? updaterDir() + "/" + names.first() : QString();
    };
    // The owner's run has a temporary directory of its own.
    const QByteArray ownersTmp = QFile::encodeName(root() + "/owners-tmp");
    ASSERT_EQ(::mkdir(ownersTmp.constData(), 0700), 0);
    ASSERT_EQ(::chown(ownersTmp.constData(), OtherUser::kId, OtherUser::kId), 0);
    struct Case {
        const char* what;
        mode_t mode;
        bool made;
    };
    for (const Case& c : {Case{"readable by all", 0644, true}, Case{"root's alone", 0600, false}}) {
        SCOPED_TRACE(c.what);
        QFile::remove(ini());
        QFile::remove(aside());
        ASSERT_TRUE(writeFile(ini(), file));
        ASSERT_EQ(::chmod(QFile::encodeName(ini()).constData(), c.mode), 0);
        const testsupport::ChildEnd end = testsupport::runInChild([&] {
            if (::setresgid(OtherUser::kId, OtherUser::kId, OtherUser::kId) != 0 ||
                ::setresuid(OtherUser::kId, OtherUser::kId, OtherUser::kId) != 0)
                return testsupport::kChildCannot;
            qputenv("TMPDIR", ownersTmp);
            QString unusable;
            return (UpdateIniData::makeOwn(&unusable) ? 1 : 0) |
                   (UpdateIniData::removeRecord() ? 2 : 0);
        });
        ASSERT_TRUE(end.exited);
        ASSERT_NE(end.status, testsupport::kChildCannot);
        EXPECT_EQ(end.status, 3);
        if (!c.made) {
            EXPECT_FALSE(QFileInfo::exists(ini()));
            const QString put = aside();
            ASSERT_FALSE(put.isEmpty());
            EXPECT_EQ(QFileInfo(put).ownerId(), 0u);
            EXPECT_EQ(fileMode(put), int(c.mode));
            EXPECT_EQ(readFile(put), file);
            continue;
        }
        EXPECT_TRUE(QDir(updaterDir()).entryList({"update.ini.stale*"}).isEmpty());
        EXPECT_EQ(QFileInfo(ini()).ownerId(), OtherUser::kId);
        EXPECT_EQ(fileMode(ini()), int(c.mode));
        EXPECT_EQ(value(ini(), "update/streams"), "3");
        EXPECT_EQ(value(ini(), "current/version"), "");
    }
}

// The temporary directory, where the settings' working copies are read and written, on a small
// file system at several degrees of fullness, while the record is written, handed over and
// dropped: the updater file (on another file system) is replaced only by a text that holds its
// settings and is never removed; a write that fails says that the temporary directory had no
// room. With no room at all (0 or 4 KiB) each step fails, with room each succeeds.
TEST_F(RunRecord, AFullTemporaryDirectoryNeverCostsTheSettings) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    testsupport::SmallFileSystem small(tmp(), 1 << 20, ::geteuid());
    if (!small.unavailable().isEmpty()) GTEST_SKIP() << small.unavailable().toStdString();
    const QString session = tmp() + "/hollerwire_temp_0";
    const QByteArray settings = "[update]\nstreams=3\n[Channel]\nbeta=false\n";
    const QByteArray recorded = settings + "[current]\nversion=9\ndir=" + session.toUtf8() +
                                "\nhw3dir=/opt/c\ntype=update_linux_amd64\n";
    const QString noRoom = "its working copy in the temporary directory " + tmp() +
                           " could not be written (No space left on device)";
    struct Step {
        const char* what;
        QByteArray before;
        std::function<bool(QString* why)> run;
        std::function<void()> expectDone;
        QStringList reasons;  // what why may say when it fails; none when it says nothing
    };
    const auto expectSettings = [&](const QString& file) {
        EXPECT_EQ(value(file, "update/streams"), "3");
        EXPECT_EQ(value(file, "Channel/beta"), "false");
    };
    const QList<Step> steps{
        {"record written",
         settings,
         [&](QString* why) { return UpdateIniData::modify(9, session, "/opt/c", "t", why); },
         [&] {
             expectSettings(ini());
             EXPECT_EQ(value(ini(), "current/version"), "9");
         },
         {noRoom}},
        {"record handed over",
         recorded,
         [&](QString* why) { return UpdateIniData::modifyTempIni(session, why); },
         [&] {
             expectSettings(session + "/update.ini");
             EXPECT_EQ(value(session + "/update.ini", "current/type"), "client_linux_amd64");
         },
         // The hand-over file itself, in the temporary directory, may find no room.
         {noRoom, "No space left on device"}},
        {"record dropped",
         recorded,
         [&](QString*) { return UpdateIniData::removeRecord(); },
         [&] {
             expectSettings(ini());
             EXPECT_EQ(value(ini(), "current/version"), "");
         },
         {}},
    };
    const qint64 kRoom = 256 * 1024;
    for (const qint64 free : {qint64(0), qint64(4096), qint64(8192), qint64(12288), kRoom}) {
        for (const Step& step : steps) {
            SCOPED_TRACE(QString("%1 with %2 bytes free").arg(step.what).arg(free).toStdString());
            ASSERT_TRUE(writeFile(ini(), step.before));
            ASSERT_TRUE(QDir(session).removeRecursively() && QDir().mkpath(session));
            ASSERT_TRUE(small.leaveFree(free));
            QString why;
            const bool done = step.run(&why);
            if (free == 0 || free == 4096) EXPECT_FALSE(done);
            if (free == kRoom) EXPECT_TRUE(done) << why.toStdString();
            if (done) {
                step.expectDone();
            } else {
                EXPECT_EQ(readFile(ini()), step.before);
                EXPECT_TRUE(step.reasons.isEmpty() || step.reasons.contains(why))
                    << why.toStdString();
                EXPECT_FALSE(QFileInfo::exists(session + "/update.ini"));
            }
            EXPECT_TRUE(QDir(tmp()).entryList({"hollerwire_ini_*"}, QDir::AllEntries).isEmpty());
        }
    }
}

// A text that the temporary directory had no room for is a failed write, never taken for
// settings that cannot be carried, also where it is cut at a line's end and what is left are
// whole lines. QSettings writes the settings in lines of 64 bytes, so that every page's end is a
// line's end, and at four times their length in the file (it reads each byte 0xe9 as 'é' and
// writes it as "\xe9"), so that the file's own working copy fits where their text does not; the
// file also holds a line that is left out. A cut write leaves the file as it was and says that
// there was no room; with room, every setting but that line is kept.
TEST_F(RunRecord, ATextCutAtALineEndIsAFailedWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    testsupport::SmallFileSystem small(tmp(), 1 << 20, ::geteuid());
    if (!small.unavailable().isEmpty()) GTEST_SKIP() << small.unavailable().toStdString();
    const int kSettings = 200;
    // "[Big]\n" and "a=...\n" end at byte 64; each "kNNNN=" line is 64 bytes in QSettings' text.
    QByteArray text = "[Big]\na=" + QByteArray(55, 'x') + "\na//b=1\n";
    for (int k = 0; k < kSettings; ++k)
        text +=
            QString("k%1=").arg(k, 4, 10, QChar('0')).toLatin1() + QByteArray(14, '\xe9') + "z\n";
    const QString value = QString(14, QChar(0xe9)) + "z";
    const QString noRoom = "its working copy in the temporary directory " + tmp() +
                           " could not be written (No space left on device)";
    for (const qint64 free : {qint64(8192), qint64(12288), qint64(16384), qint64(64 * 1024)}) {
        SCOPED_TRACE(QString("%1 bytes free").arg(free).toStdString());
        ASSERT_TRUE(writeFile(ini(), text));
        ASSERT_TRUE(small.leaveFree(free));
        QString why;
        const bool written = UpdateIniData::modify(9, tmp(), "/opt/c", "t", &why);
        if (free < 64 * 1024) {
            EXPECT_FALSE(written);
            EXPECT_EQ(why.toStdString(), noRoom.toStdString());
            EXPECT_EQ(readFile(ini()), text);
            continue;
        }
        ASSERT_TRUE(written) << why.toStdString();
        const QSettings kept(ini(), QSettings::IniFormat);
        EXPECT_EQ(kept.childGroups(), QStringList({"Big", "current"}));
        EXPECT_EQ(kept.value("Big/k0199").toString(), value);
        EXPECT_EQ(kept.value("current/version").toString(), "9");
        const QStringList big = kept.allKeys().filter(QRegularExpression("^Big/"));
        EXPECT_EQ(big.size(), kSettings + 1) << big.join(' ').toStdString();
    }
}

TEST_F(RunRecord, HandOverFileCarriesRecordProxyStreamsAndChannel) {
    const QString session = tmp() + "/hollerwire_temp_0";
    QDir().mkpath(session);
    writeFile(ini(), "[Channel]\nbeta=true\n[update]\nproxy=http://p:3\nstreams=2\n");
    ASSERT_TRUE(UpdateIniData::modify(31, session, "/opt/client", "update_linux_amd64"));
    ASSERT_TRUE(UpdateIniData::modifyTempIni(session));
    const QString handOver = session + "/update.ini";
    EXPECT_EQ(value(handOver, "current/version"), "31");
    EXPECT_EQ(value(handOver, "current/dir"), session);
    EXPECT_EQ(value(handOver, "current/hw3dir"), "/opt/client");
    EXPECT_EQ(value(handOver, "current/type"), "client_linux_amd64");
    EXPECT_EQ(value(handOver, "update/proxy"), "http://p:3");
    EXPECT_EQ(value(handOver, "update/streams"), "2");
    EXPECT_EQ(value(handOver, "Channel/beta"), "true");
}

// The hand-over carries the updater file's settings as a write of that file would: one whose
// key QSettings does not store under its name, or whose value does not read back the same,
// is left out, and the record is handed over.
TEST_F(RunRecord, HandOverLeavesOutWhatCannotBeCarried) {
    const QString session = tmp() + "/hollerwire_temp_0";
    QDir().mkpath(session);
    writeFile(ini(),
              "[update]\nstreams=2\nk=@Variant(\\0\\0\\0\\x87\\x7f\\xc0\\0\\0)\na//b=1\n"
              "[current]\nversion=31\ndir=" +
                  session.toUtf8() + "\nhw3dir=/opt/client\ntype=update_linux_amd64\n");
    QString why;
    ASSERT_TRUE(UpdateIniData::modifyTempIni(session, &why)) << why.toStdString();
    QStringList keys = QSettings(session + "/update.ini", QSettings::IniFormat).allKeys();
    keys.sort();
    EXPECT_EQ(keys.join(' ').toStdString(),
              "current/dir current/hw3dir current/type current/version update/streams");
}

TEST_F(RunRecord, HandOverWithoutRecordWritesNothing) {
    const QString session = tmp() + "/hollerwire_temp_0";
    QDir().mkpath(session);
    EXPECT_FALSE(UpdateIniData::modifyTempIni(session));
    EXPECT_FALSE(QFileInfo::exists(session + "/update.ini"));
    EXPECT_TRUE(loggedContains("Failed to read existing update.ini"));
}

// The record a run writes into a session directory it makes (and hands over from there).
QByteArray sessionRecord(const QString& dir, const QString& install, int version = 40) {
    return QString("[current]\nversion=%1\ndir=%2\nhw3dir=%3\ntype=client_linux_amd64\n")
        .arg(version)
        .arg(dir, install)
        .toUtf8();
}

class Engine : public RunRecord {
protected:
    // The state an interrupted run of this install leaves: its session with the session's own
    // record, and the updater's record naming it.
    void interruptedSession(const QString& session, int version) {
        ASSERT_TRUE(writeFile(session + "/update.ini", sessionRecord(session, updaterDir())));
        ASSERT_TRUE(UpdateIniData::modify(version, session, updaterDir(), "update_linux_amd64"));
    }
    // A configuration for a known target version, as after a command line "<type> <version>".
    std::unique_ptr<Configuration> config(QStringList args) {
        auto c = std::make_unique<Configuration>();
        EXPECT_TRUE(c->parseCommandLineOptions(QStringList{"update"} + args));
        return c;
    }
    struct Events {
        QStringList messages, fatal;
        int finished = 0, canceled = 0;
    };
    void watch(UpdateEngine& engine, Events& events) {
        QObject::connect(&engine, &UpdateEngine::message,
                         [&](const QString& t) { events.messages << t; });
        QObject::connect(&engine, &UpdateEngine::fatalError,
                         [&](const QString& t) { events.fatal << t; });
        QObject::connect(&engine, &UpdateEngine::updateFinished, [&] { ++events.finished; });
        QObject::connect(&engine, &UpdateEngine::updateCanceled, [&] { ++events.canceled; });
    }
    // Starts a client phase from session, as the updater phase hands one over, and checks that it
    // ends before it begins with the fatal error that starts with `why`: by default, no session
    // record there that it may use.
    void expectHandOverRefused(const QString& session,
                               const QString& why = "No update session record found") {
        qputenv("HW3_UPDATE_TEST_UPDATER_DIR", session.toUtf8());
        auto configuration = config({"--clientupdate", "client_linux_amd64", "40", "#"});
        UpdateEngine engine(configuration.get(), nullptr);
        Events events;
        watch(engine, events);

        EXPECT_FALSE(engine.initialize());
        EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
        EXPECT_TRUE(events.fatal.size() == 1 && events.fatal.at(0).startsWith(why))
            << events.fatal.join('\n').toStdString();
    }
};

TEST_F(Engine, NewSessionIsRecorded) {
    auto c = config({"update_linux_amd64", "40"});
    UpdateEngine engine(c.get(), nullptr);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
    EXPECT_EQ(c->tempDir(), tmp() + "/hollerwire_temp_0");
    EXPECT_EQ(c->installDir(), updaterDir());
    EXPECT_EQ(value(ini(), "current/version"), "40");
    EXPECT_EQ(value(ini(), "current/dir"), c->tempDir());
    EXPECT_EQ(value(ini(), "current/hw3dir"), updaterDir());
    EXPECT_EQ(value(ini(), "current/type"), "update_linux_amd64");
}

TEST_F(Engine, InterruptedSessionOfSameVersionIsContinued) {
    const QString session = tmp() + "/hollerwire_temp_7";
    writeFile(session + "/already-downloaded.bin", "keep me");
    interruptedSession(session, 40);
    auto c = config({"update_linux_amd64", "40"});
    UpdateEngine engine(c.get(), nullptr);
    Events events;
    watch(engine, events);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(c->tempDir(), session);
    EXPECT_EQ(c->installDir(), updaterDir());
    EXPECT_TRUE(events.messages.contains("Previous update session for v. 40 found"));
    EXPECT_EQ(readFile(session + "/already-downloaded.bin"), "keep me");
}

TEST_F(Engine, SessionOfAnotherVersionIsCleanedUp) {
    const QString session = tmp() + "/hollerwire_temp_7";
    writeFile(session + "/deep/er/file.bin", "old");
    interruptedSession(session, 39);
    auto c = config({"update_linux_amd64", "40"});
    UpdateEngine engine(c.get(), nullptr);
    Events events;
    watch(engine, events);
    ASSERT_TRUE(engine.initialize());
    EXPECT_FALSE(QFileInfo::exists(session));
    EXPECT_EQ(events.messages,
              QStringList({"Cleanup previous session (v. 39, " + session + ") files...", "Ok"}));
    EXPECT_EQ(c->tempDir(), tmp() + "/hollerwire_temp_0");
    EXPECT_EQ(c->installDir(), updaterDir());
    EXPECT_EQ(value(ini(), "current/version"), "40");
}

TEST_F(Engine, RecordedDirectoryThatIsNoSessionIsNeverDeleted) {
    const QString precious = root() + "/Documents";
    writeFile(precious + "/thesis.txt", "mine");
    ASSERT_TRUE(UpdateIniData::modify(39, precious, "/opt/client", "update_linux_amd64"));
    auto c = config({"update_linux_amd64", "40"});
    UpdateEngine engine(c.get(), nullptr);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(readFile(precious + "/thesis.txt"), "mine");
    EXPECT_EQ(c->tempDir(), tmp() + "/hollerwire_temp_0");
    EXPECT_EQ(value(ini(), "current/dir"), c->tempDir());
}

// What can be at a recorded session's name once the directory itself went (a reboot, the
// temporary directory's cleaner) and someone else took the name; the session's own private
// directory for comparison.
struct TakenName {
    const char* what;
    uid_t owner;  // of the directory, or of the link's target
    mode_t mode;
    bool link;  // a link at the name to such a directory elsewhere
    bool own() const { return owner == ::geteuid() && (mode & 022) == 0 && !link; }
};

QList<TakenName> takenNames() {
    return {
        {"own, private", ::geteuid(), 0700, false},
        {"own, writable by others", ::geteuid(), 0757, false},
        {"own, writable by group", ::geteuid(), 0770, false},
        {"another user's, writable by all", OtherUser::kId, 0777, false},
        {"another user's, private", OtherUser::kId, 0700, false},
        {"link to an own private directory", ::geteuid(), 0700, true},
    };
}

// Puts what the case says at dir, with a file in it; returns the directory that holds the file
// (dir, or the link's target), empty on failure.
QString plantTakenName(const TakenName& c, const QString& dir, const QString& elsewhere,
                       const QString& install) {
    const QString real = c.link ? elsewhere : dir;
    // With the session's own record, so that only the directory itself tells it apart.
    if (!writeFile(real + "/already-downloaded.bin", "theirs") ||
        !writeFile(real + "/update.ini", sessionRecord(dir, install)))
        return {};
    const QByteArray native = QFile::encodeName(real);
    if (::chown(native.constData(), c.owner, static_cast<gid_t>(-1)) != 0 ||
        ::chmod(native.constData(), c.mode) != 0)
        return {};
    if (c.link && !QFile::link(elsewhere, dir)) return {};
    return real;
}

TEST_F(Engine, RecordedSessionIsUsedOnlyWhileItIsThisUsersPrivateDirectory) {
    const QString recorded = tmp() + "/hollerwire_temp_7";
    const QString elsewhere = root() + "/elsewhere";
    bool skipped = false;
    for (const TakenName& c : takenNames()) {
        if (c.owner != ::geteuid() && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        for (const int version : {40, 39}) {
            SCOPED_TRACE(std::string(c.what) + (version == 40 ? ", same version" : ", older"));
            logged().clear();
            const QString held = plantTakenName(c, recorded, elsewhere, updaterDir());
            ASSERT_FALSE(held.isEmpty());
            const TreeSnapshot before = snapshotTree(held);
            ASSERT_TRUE(
                UpdateIniData::modify(version, recorded, updaterDir(), "update_linux_amd64"));
            auto configuration = this->config({"update_linux_amd64", "40"});
            UpdateEngine engine(configuration.get(), nullptr);
            Events events;
            watch(engine, events);
            ASSERT_TRUE(engine.initialize());

            const bool continued = c.own() && version == 40;
            EXPECT_EQ(configuration->tempDir() == recorded, continued);
            EXPECT_EQ(configuration->installDir().toStdString(), updaterDir().toStdString());
            EXPECT_EQ(value(ini(), "current/dir").toStdString(),
                      configuration->tempDir().toStdString());
            if (c.own()) {
                EXPECT_EQ(QFileInfo::exists(recorded), continued);  // an older one is removed
            } else {
                EXPECT_EQ(snapshotTree(held), before);
                EXPECT_EQ(QFileInfo(recorded).isSymLink(), c.link);
                EXPECT_TRUE(loggedContains("record dropped: \"" + recorded + "\""));
                for (const QString& m : events.messages)
                    EXPECT_FALSE(m.startsWith("Previous update session") ||
                                 m.startsWith("Cleanup previous session"))
                        << m.toStdString();
            }

            QDir(configuration->tempDir()).removeRecursively();
            QFile::remove(recorded);  // a link
            QDir(recorded).removeRecursively();
            QDir(elsewhere).removeRecursively();
            QFile::remove(ini());
        }
    }
    if (skipped) GTEST_SKIP() << "rows of another user's directory need root";
}

// The client phase runs from the session directory with the record the updater phase handed
// over there; a record it cannot trust ends the run before the install is touched, saying why.
TEST_F(Engine, HandOverRecordOfADirectoryNotThisUsersOwnIsNotUsed) {
    const QString install = root() + "/inst";
    ASSERT_TRUE(writeFile(install + "/hw3client_linux_amd64", "client v1"));
    const QString elsewhere = root() + "/elsewhere";
    // What the record names, and whether that is the session directory the client phase runs
    // from (the record names its own directory, as handed over) or another one.
    struct Case {
        TakenName recorded;
        bool sessionTaken;
    };
    QList<Case> cases;
    for (const TakenName& c : takenNames())
        if (!c.own()) cases.append({c, false});
    cases.append({{"another user's, writable by all", OtherUser::kId, 0777, false}, true});
    bool skipped = false;
    for (const Case& c : cases) {
        if (c.recorded.owner != ::geteuid() && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        SCOPED_TRACE(std::string(c.recorded.what) +
                     (c.sessionTaken ? ", the session directory itself" : ", named by the record"));
        logged().clear();
        const QString session = tmp() + "/hollerwire_temp_3";
        const QString recorded = c.sessionTaken ? session : tmp() + "/hollerwire_temp_5";
        const QString held = plantTakenName(c.recorded, recorded, elsewhere, install);
        ASSERT_FALSE(held.isEmpty());
        if (!c.sessionTaken) {
            QDir().mkpath(session);
            ::chmod(QFile::encodeName(session).constData(), 0700);
        }
        const QByteArray handOver =
            QString("[current]\nversion=40\ndir=%1\nhw3dir=%2\ntype=client_linux_amd64\n")
                .arg(recorded, install)
                .toUtf8();
        ASSERT_TRUE(writeFile(session + "/update.ini", handOver));
        const TreeSnapshot before = snapshotTree(held);
        const TreeSnapshot installBefore = snapshotTree(install);
        expectHandOverRefused(session, "The update session " + recorded +
                                           " is not a private directory of this user;");
        EXPECT_TRUE(loggedContains("record dropped: \"" + recorded + "\""));
        EXPECT_EQ(readFile(session + "/update.ini"), handOver);
        EXPECT_EQ(snapshotTree(held), before);
        EXPECT_EQ(snapshotTree(install), installBefore);

        QFile::remove(recorded);
        QDir(recorded).removeRecursively();
        QDir(session).removeRecursively();
        QDir(elsewhere).removeRecursively();
    }
    if (skipped) GTEST_SKIP() << "rows of another user's directory need root";
}

// Another process holding a session directory as a live run of the updater holds its session
// (an exclusive flock on the directory), until this goes.
class LiveRun {
public:
    explicit LiveRun(const QString& dir) {
        m_holder.start("flock", {"--nonblock", dir, "sh", "-c", "echo held; exec cat"});
        m_holding = m_holder.waitForReadyRead(10000) && m_holder.readLine() == "held\n";
    }
    ~LiveRun() {
        m_holder.closeWriteChannel();
        if (!m_holder.waitForFinished(10000)) m_holder.kill();
        m_holder.waitForFinished(5000);
    }
    bool holding() const { return m_holding; }

private:
    QProcess m_holder;
    bool m_holding = false;
};

// A recorded session is this install's only when its own record says so: a second install of
// the same user with the same temporary directory, or a copy of this install, records its own.
// It is free only while no live run holds it. Anything else is neither continued nor removed,
// by the record or by the sweep of a new session.
TEST_F(Engine, RecordedSessionIsUsedOnlyWhenItIsThisInstallsAndNoLiveRunHoldsIt) {
    const QString recorded = tmp() + "/hollerwire_temp_7";
    const QString otherSession = tmp() + "/hollerwire_temp_6";
    const QString otherInstall = root() + "/other-install";
    ASSERT_TRUE(QDir().mkpath(otherInstall) && QDir().mkpath(otherSession));
    struct Case {
        const char* what;
        QString recordInstall, recordDir;  // of the session's own record; none when empty
        bool live;
        bool used;
    };
    const QList<Case> cases{
        {"this install's", updaterDir(), recorded, false, true},
        {"this install's, held by a live run", updaterDir(), recorded, true, false},
        {"another install's, held by its live run", otherInstall, recorded, true, false},
        {"another install's (also the original's, seen from a copy of it)", otherInstall, recorded,
         false, false},
        {"this install's, recording another directory (a copied session)", updaterDir(),
         otherSession, false, false},
        {"without a record of its own", QString(), QString(), false, false},
    };
    for (const Case& c : cases) {
        for (const int version : {40, 39}) {
            SCOPED_TRACE(std::string(c.what) + (version == 40 ? ", same version" : ", older"));
            logged().clear();
            ASSERT_TRUE(writeFile(recorded + "/already-downloaded.bin", "theirs"));
            ASSERT_EQ(::chmod(QFile::encodeName(recorded).constData(), 0700), 0);
            if (!c.recordDir.isEmpty()) {
                ASSERT_TRUE(writeFile(recorded + "/update.ini",
                                      sessionRecord(c.recordDir, c.recordInstall, version)));
            }
            std::unique_ptr<LiveRun> live;
            if (c.live) {
                live = std::make_unique<LiveRun>(recorded);
                ASSERT_TRUE(live->holding());
            }
            const TreeSnapshot before = snapshotTree(recorded);
            ASSERT_TRUE(
                UpdateIniData::modify(version, recorded, updaterDir(), "update_linux_amd64"));
            auto configuration = this->config({"update_linux_amd64", "40"});
            UpdateEngine engine(configuration.get(), nullptr);
            Events events;
            watch(engine, events);
            ASSERT_TRUE(engine.initialize());

            const bool continued = c.used && version == 40;
            EXPECT_EQ(configuration->tempDir() == recorded, continued);
            EXPECT_EQ(value(ini(), "current/dir").toStdString(),
                      configuration->tempDir().toStdString());
            if (c.used) {
                EXPECT_EQ(QFileInfo::exists(recorded), continued);  // an older one is removed
            } else {
                EXPECT_EQ(snapshotTree(recorded), before);
                EXPECT_TRUE(loggedContains("record dropped: \"" + recorded + "\""));
                for (const QString& m : events.messages)
                    EXPECT_FALSE(m.startsWith("Previous update session") ||
                                 m.startsWith("Cleanup previous session"))
                        << m.toStdString();
            }

            live.reset();
            if (configuration->tempDir() != recorded)
                QDir(configuration->tempDir()).removeRecursively();
            QDir(recorded).removeRecursively();
            QFile::remove(ini());
        }
    }
}

// The client phase works only in a session that no other live run holds; for one, a client
// phase started by hand in the session of a run that goes on. It says so, naming the session:
// its record is there.
TEST_F(Engine, HandOverOfASessionThatALiveRunHoldsIsNotUsed) {
    const QString session = tmp() + "/hollerwire_temp_3";
    const QString install = root() + "/inst";
    ASSERT_TRUE(writeFile(install + "/hw3client_linux_amd64", "client v1"));
    const QByteArray handOver = sessionRecord(session, install);
    ASSERT_TRUE(writeFile(session + "/update.ini", handOver));
    ASSERT_EQ(::chmod(QFile::encodeName(session).constData(), 0700), 0);
    const LiveRun live(session);
    ASSERT_TRUE(live.holding());
    const TreeSnapshot installBefore = snapshotTree(install);
    expectHandOverRefused(session, "The update session " + session + " is in use by another run");
    EXPECT_TRUE(loggedContains("in use by another run, record dropped: \"" + session + "\""));
    EXPECT_EQ(readFile(session + "/update.ini"), handOver);
    EXPECT_EQ(snapshotTree(install), installBefore);
}

// The session names in the shared temporary directory are no secret: another local user can
// make directories at all of them before a run. A new session goes on past them, to a name no
// one can foresee that is still a session's name, and the sweep of a later run recognises it
// once its run is gone. Only a temporary directory in which nothing can be made stops a run.
TEST_F(Engine, NewSessionGoesOnPastNamesThatAnotherUserTook) {
    struct Case {
        const char* what;
        int taken;  // hollerwire_temp_0 up to this one, exclusive, made by the other user
        bool temporaryDirectoryIsAFile;
        QString session;  // the expected name; any unforeseeable session name when empty
    };
    const QList<Case> cases{
        {"the first five taken", 5, false, "hollerwire_temp_5"},
        {"all 1,000 numbered names taken", 1000, false, QString()},
        {"nothing can be made in the temporary directory", 0, true, QString()},
    };
    const QString unavailable = OtherUser::unavailable();
    const QString file = root() + "/not-a-directory";
    ASSERT_TRUE(writeFile(file, "x"));
    bool skipped = false;
    for (const Case& c : cases) {
        if (c.taken > 0 && !unavailable.isEmpty()) {
            skipped = true;
            continue;
        }
        SCOPED_TRACE(c.what);
        const QString temp = root() + "/shared-" + QString::number(c.taken);
        ASSERT_TRUE(QDir().mkpath(temp));
        if (c.taken > 0) {
            ASSERT_TRUE(OtherUser::shareDirectory(root(), temp));
            ASSERT_TRUE(OtherUser::run(
                {"sh", "-c", "cd \"$1\" && seq -f 'hollerwire_temp_%.0f' 0 \"$2\" | xargs mkdir",
                 "sh", temp, QString::number(c.taken - 1)}));
        }
        qputenv("TMPDIR", (c.temporaryDirectoryIsAFile ? file : temp).toUtf8());
        const TreeSnapshot takenBefore = snapshotTree(temp);
        auto configuration = this->config({"update_linux_amd64", "40"});
        UpdateEngine engine(configuration.get(), nullptr);
        Events events;
        watch(engine, events);
        QObject::connect(configuration.get(), &Configuration::fatalError,
                         [&](const QString& t) { events.fatal << t; });
        const bool initialized = engine.initialize();

        if (c.temporaryDirectoryIsAFile) {
            EXPECT_FALSE(initialized);
            EXPECT_EQ(events.fatal, QStringList{"Unable to create temp directory."});
            EXPECT_FALSE(QFileInfo::exists(ini()));
            continue;
        }
        ASSERT_TRUE(initialized) << events.fatal.join('\n').toStdString();
        const QString session = configuration->tempDir();
        const QFileInfo info(session);
        EXPECT_EQ(info.absolutePath(), temp);
        if (!c.session.isEmpty()) {
            EXPECT_EQ(info.fileName(), c.session);
        }
        EXPECT_FALSE(takenBefore.contains(info.fileName())) << session.toStdString();
        EXPECT_TRUE(UpdateEngine::isSessionDirectory(session)) << session.toStdString();
        EXPECT_TRUE(info.isDir() && !info.isSymLink());
        EXPECT_EQ(info.ownerId(), ::geteuid());
        EXPECT_EQ(fileMode(session), 0700);
        EXPECT_EQ(value(ini(), "current/dir"), session);

        // The run is gone (its lock with it): the next run's sweep takes its session, and only
        // that.
        sessionlock::keep(sessionlock::Lock());
        EXPECT_EQ(AbandonedSessions::find(temp, updaterDir(), QString()), QStringList{session});
        const QList<AbandonedSessions::Removal> removals =
            AbandonedSessions::sweep(temp, updaterDir(), QString());
        EXPECT_TRUE(removals.size() == 1 && removals.at(0).removed);
        EXPECT_EQ(snapshotTree(temp), takenBefore);
        QFile::remove(ini());
    }
    qputenv("TMPDIR", tmp().toUtf8());
    if (skipped) GTEST_SKIP() << "rows of another user's names: " << unavailable.toStdString();
}

TEST_F(Engine, UnwritableRecordIsFatal) {
    QDir().mkpath(ini());
    auto c = config({"update_linux_amd64", "40"});
    UpdateEngine engine(c.get(), nullptr);
    Events events;
    watch(engine, events);
    EXPECT_FALSE(engine.initialize());
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    ASSERT_EQ(events.fatal.size(), 1);
    EXPECT_EQ(events.fatal.at(0), "Could not write the update session record to " + ini() +
                                      ": it is not a plain file this run may use.");
    EXPECT_TRUE(QDir(tmp()).entryList({"hollerwire_temp_*"}).isEmpty());
}

TEST_F(Engine, HandOverWithoutRecordIsFatal) {
    const QString session = tmp() + "/hollerwire_temp_3";
    QDir().mkpath(session);
    qputenv("HW3_UPDATE_TEST_UPDATER_DIR", session.toUtf8());
    auto c = config({"--clientupdate", "client_linux_amd64", "40", "#"});
    UpdateEngine engine(c.get(), nullptr);
    Events events;
    watch(engine, events);
    EXPECT_FALSE(engine.initialize());
    ASSERT_EQ(events.fatal.size(), 1);
    EXPECT_TRUE(events.fatal.at(0).startsWith("No update session record found"));
    EXPECT_FALSE(QFileInfo::exists(session + "/update.ini"));
}

TEST_F(Engine, RunWithoutFileServerEndsFailedAndKeepsTheSession) {
    auto c = config({"update_linux_amd64", "40"});
    UpdateEngine engine(c.get(), nullptr);
    Events events;
    watch(engine, events);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    EXPECT_TRUE(engine.isActive());
    ASSERT_TRUE(waitFor([&] { return events.canceled == 1; }));
    EXPECT_EQ(events.finished, 0);
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_EQ(events.messages.first(), "Starting update process for updater");
    EXPECT_EQ(events.messages.last(), "Unable to download update_linux_amd64.ini._lzma2_");
    EXPECT_FALSE(events.messages.contains("User aborted update"));
    EXPECT_TRUE(QFileInfo::exists(c->tempDir()));
    EXPECT_EQ(value(ini(), "current/version"), "40");
    engine.resetAfterCancel();
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
}

TEST_F(Engine, UserCancelIsReportedAsAbort) {
    auto c = config({"--clientupdate", "client_linux_amd64", "40", "#"});
    UpdateEngine engine(c.get(), nullptr);
    Events events;
    watch(engine, events);
    ASSERT_TRUE(engine.initialize());
    engine.startUpdate();
    engine.cancelUpdate();  // before the first step gets its turn
    ASSERT_TRUE(waitFor([&] { return events.canceled == 1; }));
    EXPECT_EQ(events.messages.first(), "Starting update process for client");
    EXPECT_EQ(events.messages.last(), "User aborted update");
}

TEST_F(Engine, CleanupOfUpdaterPhaseDropsOnlyTheRecord) {
    writeFile(ini(), "[update]\nstreams=3\n");
    auto c = config({"update_linux_amd64", "40"});
    UpdateEngine engine(c.get(), nullptr);
    Events events;
    watch(engine, events);
    ASSERT_TRUE(engine.initialize());
    engine.cleanup();
    EXPECT_TRUE(QFileInfo::exists(c->tempDir()));
    EXPECT_EQ(value(ini(), "current/version"), "");
    EXPECT_EQ(value(ini(), "update/streams"), "3");
    EXPECT_EQ(events.messages.last(), "Removed temporary update.ini");
}

TEST_F(Engine, CleanupOfClientPhaseRemovesTheSession) {
    const QString session = tmp() + "/hollerwire_temp_0";
    writeFile(session + "/update", "new updater");
    interruptedSession(session, 40);
    auto c = config({"--clientupdate", "client_linux_amd64", "40", "#"});
    UpdateEngine engine(c.get(), nullptr);
    Events events;
    watch(engine, events);
    ASSERT_TRUE(engine.initialize());
    engine.cleanup();
    EXPECT_FALSE(QFileInfo::exists(session));
    EXPECT_FALSE(QFileInfo::exists(ini()));
    EXPECT_EQ(events.messages.mid(events.messages.size() - 2),
              QStringList({"Remove temporary files...", "Temporary files removed."}));
}

TEST_F(Engine, ProxySettings) {
    struct Case {
        QByteArray proxy;
        QNetworkProxy::ProxyType type;
        QString host;
        int port;
    };
    for (const Case& c :
         QList<Case>{{"", QNetworkProxy::NoProxy, "", -1},
                     {"http://proxy.local:8123", QNetworkProxy::HttpProxy, "proxy.local", 8123},
                     {"http://proxy.local", QNetworkProxy::HttpProxy, "proxy.local", 3128},
                     {"proxy.local:8080", QNetworkProxy::HttpProxy, "proxy.local", 8080}}) {
        writeFile(ini(), "[update]\nproxy=" + c.proxy + "\n");
        auto configuration = config({"t", "1"});
        UpdateEngine engine(configuration.get(), nullptr);
        const QNetworkProxy proxy = engine.networkManager()->proxy();
        EXPECT_EQ(proxy.type(), c.type) << c.proxy.constData();
        if (c.port > 0) {
            EXPECT_EQ(proxy.hostName(), c.host);
            EXPECT_EQ(proxy.port(), c.port);
        }
    }
}

TEST_F(Engine, InvalidProxyIsReportedOnceTheWindowListens) {
    writeFile(ini(), "[update]\nproxy=\"http://[::1\"\n");
    auto c = config({"t", "1"});
    UpdateEngine engine(c.get(), nullptr);
    Events events;
    watch(engine, events);  // connected after construction, like the window
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(events.messages.contains("'http://[::1' is an invalid proxy specification"));
}

TEST(EngineFiles, LeftoversOfOlderVersionsAreRemoved) {
    QTemporaryDir dir;
    for (const char* name : {"_old_update", "_old_libQt5Core.so.5", "libQtGui.so.4", "keep.so"})
        writeFile(dir.filePath(name), "x");
    UpdateEngine::removeQt4Files(dir.path());
    UpdateEngine::removeOldFiles(dir.path());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.so"});
}

TEST(EngineFiles, RemoveDirContentsDoesNotFollowLinks) {
    QTemporaryDir dir, outside;
    writeFile(outside.filePath("safe.txt"), "outside");
    writeFile(dir.filePath("a/b/c.txt"), "x");
    writeFile(dir.filePath(".hidden"), "x");
    QFile::link(outside.path(), dir.filePath("a/link-to-outside"));
    UpdateEngine::removeDirContents(dir.path());
    EXPECT_TRUE(
        QDir(dir.path())
            .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    EXPECT_EQ(readFile(outside.filePath("safe.txt")), "outside");
}

}  // namespace
