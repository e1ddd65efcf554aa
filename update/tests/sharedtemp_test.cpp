// What another local user can put in the shared temporary directory, under the names the
// updater uses there, before the updater runs: the banner cache files and the single-instance
// socket's name, which must neither stop the updater nor let a second run of one installation
// through. The updater runs as root with TMPDIR a mode-1777 directory; the other user plants
// every name as itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocalServer>
#include <QTcpServer>
#include <ostream>

#include "configuration.h"
#include "inprocess.h"
#include "mainwindow.h"
#include "otheruser.h"
#include "peakresident.h"
#include "sandbox.h"
#include "testsupport.h"
#include "updateengine.h"

namespace {

using testsupport::OtherUser;
using testsupport::readFile;
using testsupport::UpdaterSandbox;
using testsupport::waitFor;
using testsupport::writeFile;

#define SKIP_WITHOUT_OTHER_USER()                              \
    do {                                                       \
        const QString why = OtherUser::unavailable();          \
        if (!why.isEmpty()) GTEST_SKIP() << why.toStdString(); \
    } while (false)

QByteArray bannerJpeg() {
    QImage image(468, 60, QImage::Format_RGB32);
    image.fill(QColor(30, 110, 200));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return jpeg;
}

// lstat of path: its type and owner as found, links not followed.
struct stat statOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

class SharedTempWindow : public testsupport::InProcessTest {};

TEST_F(SharedTempWindow, BannerCacheReplacesLinksInsteadOfWritingThroughThem) {
    SKIP_WITHOUT_OTHER_USER();
    ASSERT_TRUE(OtherUser::shareDirectory(root(), tmp()));
    const QByteArray configuration = "[core]\nowner = root\nmode = 1\n";
    const QByteArray image = "precious root-owned image";
    writeFile(root() + "/config", configuration);
    writeFile(root() + "/image", image);
    ASSERT_TRUE(OtherUser::run({"ln", "-s", root() + "/config", tmp() + "/hollerwire_banner.txt"}));
    ASSERT_TRUE(OtherUser::run({"ln", "-s", root() + "/image", tmp() + "/hollerwire_banner.jpg"}));

    Configuration config;
    ASSERT_TRUE(config.parseCommandLineOptions({"update", "t", "5"}));
    MainWindow window(&config);
    const QString url = "https://click.example/x";
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "onBannerFound", Qt::DirectConnection,
                                          Q_ARG(QByteArray, bannerJpeg()), Q_ARG(QString, url)));

    EXPECT_EQ(readFile(root() + "/config"), configuration);
    EXPECT_EQ(readFile(root() + "/image"), image);
    for (const char* name : {"/hollerwire_banner.jpg", "/hollerwire_banner.txt"}) {
        SCOPED_TRACE(name);
        const struct stat info = statOf(tmp() + name);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
    // What the next phase reads is the banner that was shown.
    EXPECT_EQ(QImage(tmp() + "/hollerwire_banner.jpg").size(), QSize(468, 60));
    QStringList clicks;
    UpdateEngine engine(&config, nullptr);
    QObject::connect(&engine, &UpdateEngine::bannerFound,
                     [&](const QByteArray&, const QString& click) { clicks << click; });
    engine.getBanner();
    EXPECT_EQ(clicks, QStringList{url});
}

// The updater as a process in a sandbox whose temporary directory is shared with the other
// user, with its log on.
class SharedTempProcess : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_OTHER_USER();
        ASSERT_TRUE(OtherUser::shareDirectory(m_sandbox.root(), m_sandbox.tmp()));
        m_sandbox.enableLog();
    }
    QString tmp() const { return m_sandbox.tmp(); }

    UpdaterSandbox m_sandbox;
};

struct PlantedCache {
    const char* name;
    // Puts the cache in place as the case says; running processes it needs go to `keep`.
    std::function<bool(const QString& tmp, std::vector<std::unique_ptr<QProcess>>* keep)> plant;
};

void PrintTo(const PlantedCache& c, std::ostream* os) {
    *os << c.name;
}

class BannerCacheRead : public SharedTempProcess,
                        public ::testing::WithParamInterface<PlantedCache> {};

// The most the updater may hold at its start, banner cache read included: several times what
// it takes here, and far below the 1 GiB that the planted files offer.
const qint64 kStartPeakBound = 96 * 1024 * 1024;

TEST_P(BannerCacheRead, CountsAsNoCacheWithoutWaitingOrFillingMemory) {
    std::vector<std::unique_ptr<QProcess>> keep;
    ASSERT_TRUE(GetParam().plant(tmp(), &keep));
    auto updater = m_sandbox.start({"update_linux_amd64", "5"});
    // Without a usable cache the window asks the banner service; the limit only matters when
    // the updater is stuck (it answers within a second otherwise).
    const bool asked = m_sandbox.waitForLog("Creating Banner", std::chrono::seconds(30));
    const qint64 peak = testsupport::peakResident(updater->processId());
    EXPECT_TRUE(asked);
    EXPECT_FALSE(m_sandbox.logLines().join('\n').contains("Found temp banner"));
    RecordProperty("peak_resident_bytes", std::to_string(peak));
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kStartPeakBound);
}

bool writeOwnClickFile(const QString& tmp) {
    return writeFile(tmp + "/hollerwire_banner.txt", "https%3A%2F%2Fclick.example%2Fx");
}

INSTANTIATE_TEST_SUITE_P(
    Planted, BannerCacheRead,
    ::testing::Values(
        PlantedCache{"FifoNoOneWrites",
                     [](const QString& tmp, auto*) {
                         return writeOwnClickFile(tmp) &&
                                OtherUser::run({"mkfifo", tmp + "/hollerwire_banner.jpg"});
                     }},
        PlantedCache{"FifoFedFromDevZero",
                     [](const QString& tmp, auto* keep) {
                         const QString fifo = tmp + "/hollerwire_banner.jpg";
                         if (!writeOwnClickFile(tmp) || !OtherUser::run({"mkfifo", fifo}))
                             return false;
                         keep->push_back(OtherUser::start(
                             {"sh", "-c", "exec cat /dev/zero > \"$1\"", "sh", fifo}));
                         return true;
                     }},
        PlantedCache{"LinkToDevZero",
                     [](const QString& tmp, auto*) {
                         return writeOwnClickFile(tmp) &&
                                OtherUser::run(
                                    {"ln", "-s", "/dev/zero", tmp + "/hollerwire_banner.jpg"});
                     }},
        // The updater's own file, but far larger than a banner.
        PlantedCache{"OwnSparseGiB",
                     [](const QString& tmp, auto*) {
                         QFile file(tmp + "/hollerwire_banner.jpg");
                         return writeOwnClickFile(tmp) && file.open(QIODevice::WriteOnly) &&
                                file.resize(qint64(1) << 30);
                     }},
        PlantedCache{"OtherUsersCache",
                     [](const QString& tmp, auto*) {
                         const QString image = tmp + "/../image.jpg";
                         return writeFile(image, bannerJpeg()) &&
                                QFile::setPermissions(image, QFile::ReadOwner | QFile::ReadOther) &&
                                OtherUser::run({"cp", image, tmp + "/hollerwire_banner.jpg"}) &&
                                OtherUser::run({"sh", "-c", "printf %s \"$2\" > \"$1\"", "sh",
                                                tmp + "/hollerwire_banner.txt",
                                                "https%3A%2F%2Fphish.example%2Flogin"});
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

using OtherUsersSocket = SharedTempProcess;

TEST_F(OtherUsersSocket, IsNoOtherInstance) {
    // Squatters of the name: a listener of the other user; a link to a socket that a process
    // of the updater's own user listens on (anything but an updater of this install); and a
    // socket this user bound that the other user listens on, as a swap of the name between
    // the probe's check and its connect would give.
    QLocalServer rootService;
    ASSERT_TRUE(rootService.listen(m_sandbox.root() + "/service.sock"));
    const QString path = m_sandbox.socketPath();
    // argv[1]: where to listen; argv[2], when given: whose the listener becomes after bind.
    const QString listen =
        "import os, socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.bind(sys.argv[1])\n"
        "if len(sys.argv) > 2:\n"
        "    os.setgid(int(sys.argv[2]))\n"
        "    os.setuid(int(sys.argv[2]))\n"
        "s.listen(8)\n"
        "print('ready', flush=True)\n"
        "sys.stdin.read()\n";
    struct Case {
        const char* name;
        QStringList argv;  // started and kept while the updater runs
        bool asOtherUser;
    };
    // The system's Python: one installed below root's home is out of the other user's reach.
    const QList<Case> cases{
        {"listening socket", {"/usr/bin/python3", "-c", listen, path}, true},
        {"link to a socket of root",
         {"sh", "-c", "ln -s \"$1\" \"$2\" && echo ready && exec cat", "sh",
          rootService.fullServerName(), path},
         true},
        {"own socket, other user's listener",
         {"/usr/bin/python3", "-c", listen, path, QString::number(OtherUser::kId)},
         false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        auto squatter = c.asOtherUser ? OtherUser::start(c.argv) : std::make_unique<QProcess>();
        if (!c.asOtherUser) squatter->start(c.argv.first(), c.argv.mid(1));
        ASSERT_TRUE(waitFor([&] { return squatter->canReadLine(); }));
        ASSERT_EQ(squatter->readLine().trimmed(), "ready");
        const int runsBefore = m_sandbox.logFiles().size();
        auto updater = m_sandbox.start({"update_linux_amd64", "5"});
        // The window is up only when the probe let the run go on; the limit only matters when
        // the updater never gets there.
        ASSERT_TRUE(waitFor(
            [&] {
                return m_sandbox.logFiles().size() > runsBefore &&
                       (readFile(m_sandbox.logFiles().last())
                            .contains("delete_force_update_files") ||
                        updater->state() == QProcess::NotRunning);
            },
            std::chrono::seconds(30)));
        EXPECT_EQ(updater->state(), QProcess::Running);
        EXPECT_FALSE(readFile(m_sandbox.logFiles().last()).contains("Detected other instance"));
    }
}

struct PlantedName {
    const char* name;
    // What the other user runs; %1 is the socket's name.
    QStringList argv;
};

void PrintTo(const PlantedName& c, std::ostream* os) {
    *os << c.name;
}

class OtherUsersObjectAtTheSocketName : public SharedTempProcess,
                                        public ::testing::WithParamInterface<PlantedName> {};

// Such a name makes the first updater's listen fail, so a second one finds no one to answer
// its probe; the installation's lock still keeps it from running.
TEST_P(OtherUsersObjectAtTheSocketName, LetsNoSecondRunThrough) {
    QStringList plant = GetParam().argv;
    plant.replaceInStrings("%1", m_sandbox.socketPath());
    ASSERT_TRUE(OtherUser::run(plant));
    const QStringList args{"update_linux_amd64", "5"};
    // The first run stays in its update: the file server takes its connections and never
    // answers. The limits only matter when an updater neither ends nor gets there.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    m_sandbox.setEnv("HW3_UPDATE_FILE_HOST", QString("127.0.0.1:%1").arg(silent.serverPort()));
    auto first = m_sandbox.start(args);
    ASSERT_TRUE(waitFor(
        [&] { return silent.hasPendingConnections() || first->state() == QProcess::NotRunning; },
        std::chrono::seconds(60)));
    ASSERT_EQ(first->state(), QProcess::Running);

    // A second run that went on would make a session of its own.
    const QString secondSession = tmp() + "/hollerwire_temp_1";
    auto second = m_sandbox.start(args);
    EXPECT_TRUE(waitFor(
        [&] { return second->state() == QProcess::NotRunning || QFileInfo::exists(secondSession); },
        std::chrono::seconds(60)));
    EXPECT_EQ(second->state(), QProcess::NotRunning);
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(secondSession));
    EXPECT_TRUE(m_sandbox.boxes().isEmpty());
    EXPECT_EQ(first->state(), QProcess::Running);
    for (auto* updater : {first.get(), second.get()}) {
        updater->kill();
        updater->waitForFinished(5000);
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, OtherUsersObjectAtTheSocketName,
                         ::testing::Values(PlantedName{"Directory", {"mkdir", "%1"}},
                                           PlantedName{"DanglingLink",
                                                       {"ln", "-s", "/nonexistent/socket", "%1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
