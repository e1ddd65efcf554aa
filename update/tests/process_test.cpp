// The updater as a process: rejected command lines, the versions request against the stand-in,
// the single-instance check, one run per installation and a whole run up to its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLocalServer>
#include <QSettings>
#include <QTcpServer>
#include <array>
#include <csignal>
#include <ostream>

#include "filedescriptor.h"
#include "sandbox.h"
#include "testsupport.h"

namespace {

using testsupport::encodeVersions;
using testsupport::UpdaterSandbox;
using testsupport::UpdateServiceStandin;

const QString kVersionsFailed = "Failed to query latest client\nversion from update server.";

struct FatalCase {
    const char* name;
    QStringList args;
    QString text;
};

void PrintTo(const FatalCase& c, std::ostream* os) {
    *os << c.name;
}

class RejectedCommandLine : public ::testing::TestWithParam<FatalCase> {};

TEST_P(RejectedCommandLine, EndsWithStatusOneAndNoWindow) {
    UpdaterSandbox sandbox;
    sandbox.enableLog();
    const auto result = sandbox.run(GetParam().args);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);
    ASSERT_EQ(sandbox.boxes().size(), 1);
    EXPECT_EQ(sandbox.boxes().at(0).title, "Error");
    EXPECT_EQ(sandbox.boxes().at(0).text, GetParam().text);
    const QStringList log = sandbox.logLines();
    EXPECT_TRUE(log.last().endsWith("Failed to parse command line options, aborting"));
    EXPECT_FALSE(log.join('\n').contains("delete_force_update_files"));  // never shown
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RejectedCommandLine,
    ::testing::Values(FatalCase{"Letters", {"abc", "12x"}, "Invalid version nr (12x)"},
                      FatalCase{"Dotted", {"abc", "3.0.1"}, "Invalid version nr (3.0.1)"},
                      FatalCase{"ClientUpdate",
                                {"--clientupdate", "client_linux_amd64", "x1", "#"},
                                "Invalid version nr (x1)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionsFailure {
    const char* name;
    testsupport::StandinOptions service;
    bool serviceUp;
};

void PrintTo(const VersionsFailure& c, std::ostream* os) {
    *os << c.name;
}

class VersionsRequestFailure : public ::testing::TestWithParam<VersionsFailure> {};

testsupport::StandinOptions stalling() {
    testsupport::StandinOptions options;
    options.stall = true;
    return options;
}

TEST_P(VersionsRequestFailure, ShowsTheBoxAndEndsWithStatusZero) {
    UpdaterSandbox sandbox;
    std::unique_ptr<UpdateServiceStandin> service;
    if (GetParam().serviceUp) {
        service = std::make_unique<UpdateServiceStandin>(GetParam().service);
        ASSERT_TRUE(service->started());
        sandbox.setEnv("HW3_UPDATE_VERSIONS_HOST", service->host());
    }
    sandbox.setEnv("HW3_UPDATE_TEST_VERSIONS_TIMEOUT_MS", "1500");
    const auto result = sandbox.run({});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_EQ(sandbox.boxes().size(), 1);
    EXPECT_EQ(sandbox.boxes().at(0).title, "Error");
    EXPECT_EQ(sandbox.boxes().at(0).text, kVersionsFailed);
    if (service) {
        // An endless answer is logged once the updater has gone away from it.
        ASSERT_TRUE(testsupport::waitFor([&] { return service->requests().size() == 1; }));
        const QJsonObject request = service->requests().at(0);
        if (request.contains("ended")) {
            EXPECT_EQ(request["ended"].toString(), "client");
        }
    }
    EXPECT_FALSE(QFileInfo::exists(sandbox.appDir() + "/update.ini"));  // no session started
    // Without the log marker nothing reaches standard error, the libraries' lines neither.
    EXPECT_EQ(result.standardError.toStdString(), "");
}

testsupport::StandinOptions answering(QByteArray body, QString status = {}, int truncate = -1) {
    testsupport::StandinOptions options;
    options.versions = body;
    options.status = status;
    options.truncate = truncate;
    return options;
}

// A versions answer under a fault script (see the stand-in).
testsupport::StandinOptions answeringWith(QByteArray body, QByteArray script) {
    testsupport::StandinOptions options = answering(body);
    options.faults = R"({"hw3-client-2$": )" + script + "}";
    return options;
}

const QByteArray kStable =
    "licenseAgreementId: 2\n"
    "channels { name: \"stable\" version_number: 300 version_string: \"3.0.0\" }\n"
    "channels { name: \"beta\" version_number: 310 version_string: \"3.1.0 beta\" }\n";

INSTANTIATE_TEST_SUITE_P(
    Failures, VersionsRequestFailure,
    ::testing::Values(
        VersionsFailure{"ErrorStatus", answering(encodeVersions(kStable), "500"), true},
        VersionsFailure{"NotFoundWithBody", answering(encodeVersions(kStable), "404"), true},
        VersionsFailure{"NotServed", answering({}), true},
        VersionsFailure{"BadBody", answering("<html>maintenance</html>"), true},
        VersionsFailure{"TruncatedBody", answering(encodeVersions(kStable), "", 12), true},
        VersionsFailure{"Stalled", stalling(), true}, VersionsFailure{"Unreachable", {}, false},
        // A valid answer followed by endless filler, a Content-Length of 10 GB, and filler that
        // trickles in slower than the deadline: each is cut off, none is held in memory.
        VersionsFailure{"EndlessBody",
                        answeringWith(encodeVersions(kStable), R"({"endless": true})"), true},
        VersionsFailure{"HugeContentLength",
                        answeringWith(encodeVersions(kStable),
                                      R"({"endless": true, "announce_length": 10000000000})"),
                        true},
        VersionsFailure{"EndlessTrickle",
                        answeringWith(encodeVersions(kStable), R"({"endless": true, "rate": 200})"),
                        true},
        // Gzip that would inflate to 1 GiB per MB is counted as the bytes sent.
        VersionsFailure{"GzipBomb",
                        answeringWith(encodeVersions(kStable), R"({"gzip_bomb": true})"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdaterProcess, VersionFromServiceStartsTheSessionForTheChannel) {
    UpdaterSandbox sandbox;
    sandbox.enableLog();
    UpdateServiceStandin service(answering(encodeVersions(kStable)));
    ASSERT_TRUE(service.started());
    sandbox.setEnv("HW3_UPDATE_VERSIONS_HOST", service.host());
    testsupport::writeFile(sandbox.configDir() + "/update.ini", "[Channel]\nbeta=true\n");

    auto process = sandbox.start({"--clientupdate"});
    ASSERT_TRUE(sandbox.waitForBox("Update cancelled. Push \"Details\" to check reasons."));
    EXPECT_TRUE(
        sandbox.waitForLog("Received version from remote server: QPair(\"310\",\"3.1.0 beta\")"));
    QSettings record(sandbox.appDir() + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(record.value("current/version").toString(), "310");
    EXPECT_EQ(record.value("current/type").toString(), "client_linux_amd64");
    EXPECT_TRUE(QFileInfo::exists(record.value("current/dir").toString()));
    EXPECT_TRUE(
        sandbox.waitForLog("Requesting download of QUrl(\"http://" +
                           sandbox.environment().value("HW3_UPDATE_FILE_HOST") +
                           "/updater-images/client/310/hw3_client_linux_amd64.ini._lzma2_\")"));
    ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
    process->waitForFinished(5000);
}

struct EngineFatalCase {
    const char* name;
    QString runFrom;  // directory below the sandbox root the updater runs from
    bool recordUnwritable;
    QStringList args;
    QString textStart;
};

void PrintTo(const EngineFatalCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineFatal : public ::testing::TestWithParam<EngineFatalCase> {};

TEST_P(EngineFatal, ShowsErrorAndEndsWithStatusTwo) {
    const EngineFatalCase& c = GetParam();
    UpdaterSandbox sandbox;
    const QString dir = sandbox.root() + "/" + c.runFrom;
    QDir().mkpath(dir);
    if (dir != sandbox.appDir()) QFile::copy(sandbox.updater(), dir + "/update");
    if (c.recordUnwritable) QDir().mkpath(dir + "/update.ini");
    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    process.start(dir + "/update", c.args);
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 2);
    ASSERT_EQ(sandbox.boxes().size(), 1);
    EXPECT_EQ(sandbox.boxes().at(0).title, "Error");
    EXPECT_TRUE(sandbox.boxes().at(0).text.startsWith(c.textStart))
        << sandbox.boxes().at(0).text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Session, EngineFatal,
    ::testing::Values(EngineFatalCase{"RecordNotWritable",
                                      "app",
                                      true,
                                      {"update_linux_amd64", "5"},
                                      "Could not write the update session record"},
                      EngineFatalCase{"HandOverWithoutRecord",
                                      "tmp/hollerwire_temp_9",
                                      false,
                                      {"--clientupdate", "client_linux_amd64", "5", "#"},
                                      "No update session record found"}),
    [](const auto& info) { return std::string(info.param.name); });

// The second one changes nothing, not even the leftovers of older updaters: the first one,
// which holds the installation's lock, is the one to clean them up.
TEST(UpdaterProcess, SecondInstanceHandsOverAndEndsChangingNothing) {
    UpdaterSandbox sandbox;
    sandbox.enableLog();
    // The first run stays in its update, which would end (and let its lock file go) at once
    // against a closed file server: this one takes the connections and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    sandbox.setEnv("HW3_UPDATE_FILE_HOST", QString("127.0.0.1:%1").arg(silent.serverPort()));
    auto first = sandbox.start({"update_linux_amd64", "5"});
    ASSERT_TRUE(sandbox.waitForLog("delete_force_update_files"));
    testsupport::writeFile(sandbox.appDir() + "/_old_update", "leftover");
    const auto second = sandbox.run({"update_linux_amd64", "5"}, std::chrono::seconds(10));
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(sandbox.waitForLog("Detected other instance running, aborting"));
    EXPECT_TRUE(QFileInfo::exists(sandbox.appDir() + "/_old_update"));
    EXPECT_EQ(first->state(), QProcess::Running);
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    first->waitForFinished(5000);
}

// Two updaters of one installation released at the same instant: exactly one runs, the other
// ends with status 0. Probing the socket and then listening on it is no atomic step, so both
// can pass the probe; the installation's lock lets only one through. The race is narrow, so
// many rounds, each with an installation of its own.
TEST(UpdaterProcess, OfTwoReleasedAtOnceExactlyOneRuns) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        UpdaterSandbox sandbox;
        // Both wait on one gate, a FIFO that this test holds open, and one write wakes both.
        const QString gatePath = sandbox.root() + "/gate";
        ASSERT_EQ(::mkfifo(QFile::encodeName(gatePath).constData(), 0600), 0);
        const FileDescriptor gate(
            ::open(QFile::encodeName(gatePath).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(gate.get(), 0);
        std::array<std::unique_ptr<QProcess>, 2> updaters;
        for (auto& updater : updaters) {
            updater = std::make_unique<QProcess>();
            updater->setProcessEnvironment(sandbox.environment());
            updater->setWorkingDirectory(sandbox.root());
            updater->start("sh", {"-c", "echo ready && read go < \"$1\" && exec \"$2\" \"$3\" 5",
                                  "sh", gatePath, sandbox.updater(), "update_linux_amd64"});
            ASSERT_TRUE(updater->waitForStarted(5000));
        }
        for (auto& updater : updaters) {
            ASSERT_TRUE(testsupport::waitFor([&] { return updater->canReadLine(); }));
            ASSERT_EQ(updater->readLine().trimmed(), "ready");
        }
        ASSERT_EQ(::write(gate.get(), "\n\n", 2), 2);

        // The one that runs listens at the socket's name once its window is up. Where both
        // run, each ends up with the box of its failed update (the file server is closed).
        const auto ended = [&] {
            int n = 0;
            for (const auto& updater : updaters) n += updater->state() == QProcess::NotRunning;
            return n;
        };
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                return (ended() == 1 && QFileInfo::exists(sandbox.socketPath())) || ended() == 2 ||
                       sandbox.boxes().size() >= 2;
            },
            std::chrono::seconds(60)));
        ASSERT_EQ(ended(), 1);
        for (const auto& updater : updaters) {
            if (updater->state() != QProcess::NotRunning) continue;
            EXPECT_EQ(updater->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(updater->exitCode(), 0);
        }
        for (auto& updater : updaters) {
            updater->kill();
            updater->waitForFinished(5000);
        }
    }
}

// A hard link at the socket's name to a socket that another process of the same user listens
// on is no running updater: the updater sends it nothing and goes on.
TEST(UpdaterProcess, HardLinkedSocketIsNoInstance) {
    UpdaterSandbox sandbox;
    sandbox.enableLog();
    QLocalServer service;
    ASSERT_TRUE(service.listen(sandbox.root() + "/service.sock"));
    ASSERT_EQ(::link(QFile::encodeName(service.fullServerName()).constData(),
                     QFile::encodeName(sandbox.socketPath()).constData()),
              0);
    auto updater = sandbox.start({"update_linux_amd64", "5"});
    // The window is up only when the probe let the run go on; the limit only matters when the
    // updater never gets there.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return updater->state() == QProcess::NotRunning ||
                   sandbox.logLines().join('\n').contains("delete_force_update_files");
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(updater->state(), QProcess::Running);
    EXPECT_FALSE(service.hasPendingConnections() || service.waitForNewConnection(0));
    EXPECT_FALSE(sandbox.logLines().join('\n').contains("Detected other instance"));
    updater->kill();
    updater->waitForFinished(5000);
}

}  // namespace
