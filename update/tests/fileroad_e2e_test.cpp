// The whole file road as processes: the updater phase assembles and verifies the new updater,
// hands over to it, and the client phase installs the client from the stand-in file server,
// runs the install commands and starts the client. Variants: a late digest failure rolls the
// install back byte for byte, a rerun reuses verified downloads, a killed client phase is
// completed by a rerun, an updater started during the client phase ends at once, and a release
// of executables: the client's program patched through its
// executable elements and a new program shipped as an executable packed file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwpatch/packed_file.h>
#include <hwpatch/streams.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <functional>
#include <memory>
#include <ostream>

#include "filedescriptor.h"
#include "fileroad.h"
#include "fixturetools.h"
#include "otheruser.h"
#include "sandbox.h"
#include "testsupport.h"

namespace {

using namespace testsupport;

const QByteArray kScriptBody =
    "R=$(dirname \"$TMPDIR\")\n"
    "{ echo \"args: $*\"; sha512sum \"$R/app/hw3client_linux_amd64\" | cut -d' ' -f1; "
    "ls \"$R/app\"; } > \"$R/out/%1\"\n";

QByteArray script(const char* name) {
    return "#!/bin/sh\n" + QString::fromLatin1(kScriptBody).arg(name).toUtf8();
}

// A C program that calls through a table of functions (code the patch engine disassembles).
// Each version changes some constants; version 2 and later insert two functions. It prints
// "client v<version>" and a number.
QByteArray programSource(int version) {
    QStringList names;
    for (int i = 0; i < 24; ++i) names << QString("f%1").arg(i);
    if (version >= 2) {
        names.insert(12, "g0");
        names.insert(13, "g1");
    }
    QString source = "#include <stdio.h>\ntypedef int (*fn)(int);\n";
    for (const QString& name : names) source += "static int " + name + "(int);\n";
    source += "static fn table[] = {" + names.join(", ") + "};\n";
    for (int i = 0; i < names.size(); ++i) {
        const int k = i * 7 + 3 + (i % 5 == 0 ? version : 0);
        source += QString(
                      "static int %1(int a) { if (a <= 0) return %2; "
                      "return table[(a + %3) % %4](a - 1) + %2; }\n")
                      .arg(names[i])
                      .arg(k)
                      .arg(i)
                      .arg(names.size());
    }
    source +=
        QString("int main(void) { printf(\"client v%1 %d\\n\", f0(5)); return 0; }\n").arg(version);
    return source.toUtf8();
}

// The program of programSource(version), built with the system's C compiler; empty on failure.
QByteArray buildProgram(const QString& dir, int version) {
    const QString source = dir + QString("/program%1.c").arg(version);
    const QString binary = dir + QString("/program%1").arg(version);
    if (!writeFile(source, programSource(version)) ||
        !runProgram("cc", {"-O1", "-o", binary, source}))
        return {};
    return readFile(binary);
}

// The installed client before and after, the updater before and after, and the server; e1 to
// e3 are the executables of the executable release.
struct Release {
    QByteArray u1, u2, c1, c2, b1, b2, l1, l2, newTxt, plainCfg, readme, pre, post;
    QByteArray e1, e2, e3;
    QByteArray elementsReport;  // what hwpatch-tool make-patch printed
    QString root;               // served by the stand-in: files/<v>/..., banner.png
};

Release* s_release = nullptr;
QTemporaryDir* s_serverDir = nullptr;

QString line(const QString& key, const QString& value) {
    return key + "=" + value + "\n";
}

QString fiveFields(VersionFolder& v, const QString& section, const QString& name,
                   const QByteArray& download, const QByteArray& installed, const QString& target) {
    return line(name, v.put(section, name, download) + "::" + sha512Hex(installed) +
                          "::" + QString::number(installed.size()) + "::" + target);
}

bool publishVersion(const Release& r, int version, bool corruptUpdaterTarget) {
    VersionFolder v(r.root + "/files", version);
    const QString scratch = r.root + "/scratch";
    const QByteArray updaterPatch = runHwpatchTool("ensemble", {r.u1, r.u2}, scratch);
    const QByteArray libPatch = runHwpatchTool("ensemble", {r.b1, r.b2}, scratch);
    if (updaterPatch.isEmpty() || libPatch.isEmpty()) return false;
    const QByteArray packedU2 = makePlainPacked(r.u2);

    QString updater = "[updater]\n";
    updater += fiveFields(v, "updater", "update.v1_patch_", updaterPatch, r.u1, "update");
    updater += fiveFields(v, "updater", "update._lzma2_", packedU2, r.u2, "update");

    QString client = "[client]\n";
    client += fiveFields(v, "client", "hw3client_linux_amd64._lzma2_", makePlainPacked(r.c2), r.c2,
                         "hw3client_linux_amd64");
    client += fiveFields(v, "client", "lib/libfoo.so.5.gz", gzipBytes(r.l2, scratch), r.l2,
                         "lib/libfoo.so.5");
    client +=
        fiveFields(v, "client", "libbar.so.4._lzma2_", makePlainPacked(r.b2), r.b2, "libbar.so.4");
    client += fiveFields(v, "client", "libbar.so.4.v1_patch_", libPatch, r.b1, "libbar.so.4");
    client += line("newdir/sub/new.txt", v.put("client", "newdir/sub/new.txt", r.newTxt));
    client += line("plain.cfg", v.put("client", "plain.cfg", r.plainCfg));
    client += line("readme.txt", v.put("client", "readme.txt", r.readme));
    // A wrong installed digest on the last file makes its check fail after the others are in.
    client += fiveFields(v, "client", "update._lzma2_", packedU2,
                         corruptUpdaterTarget ? r.u2 + "corrupt" : r.u2, "update");
    client += line("pre.sh", v.put("client", "pre.sh", r.pre));
    client += line("post.sh", v.put("client", "post.sh", r.post));
    client += "[delete]\ndata/old.txt=1\nolddir=2\nkeepme.txt=10\nmissing.txt=1\n";
    client += "[preinstall]\npre.sh=linux64, a::b\n";
    client += "[postinstall]\npost.sh=linux64\n";
    return v.publishDescription("update_linux_amd64.ini", updater.toUtf8()) &&
           v.publishDescription("hw3_client_linux_amd64.ini", client.toUtf8());
}

// The client's program (e1 installed) patched to e2 through its executable elements, and a new
// program e3 shipped as an executable packed file.
bool publishExecutables(Release& r, int version) {
    VersionFolder v(r.root + "/files", version);
    const QString scratch = r.root + "/scratch";
    const QByteArray patch =
        runHwpatchTool("make-patch", {r.e1, r.e2}, scratch, {"--keep-elements"}, &r.elementsReport);
    const QByteArray packedClient = runHwpatchTool("pack", {r.e2}, scratch);
    const QByteArray packedSender = runHwpatchTool("pack", {r.e3}, scratch);
    if (patch.isEmpty() || packedClient.isEmpty() || packedSender.isEmpty()) return false;
    QString client = "[client]\n";
    client += fiveFields(v, "client", "hw3client_linux_amd64._lzma2_", packedClient, r.e2,
                         "hw3client_linux_amd64");
    client += fiveFields(v, "client", "hw3client_linux_amd64.v1_patch_", patch, r.e1,
                         "hw3client_linux_amd64");
    client += fiveFields(v, "client", "mishap_sender._lzma2_", packedSender, r.e3, "mishap_sender");
    return v.publishDescription("hw3_client_linux_amd64.ini", client.toUtf8());
}

// The directive of a packed file (1 plain, 2 executable); 0 when the header cannot be read.
uint32_t packedDirective(const QByteArray& packed) {
    hwpatch::InputCursor cursor(reinterpret_cast<const uint8_t*>(packed.constData()),
                                static_cast<uint64_t>(packed.size()));
    uint32_t magic = 0, crc = 0, directive = 0;
    if (!cursor.readVarint32(magic) || magic != hwpatch::PACKED_MAGIC ||
        !cursor.readVarint32(crc) || !cursor.readVarint32(directive))
        return 0;
    return directive;
}

class FileRoad : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        s_serverDir = new QTemporaryDir;
        s_release = new Release;
        Release& r = *s_release;
        r.root = s_serverDir->path();
        // A small runnable updater: the build's binary without its symbols.
        const QString u1 = r.root + "/u1";
        ASSERT_TRUE(runProgram("objcopy", {"--strip-all", UPDATE_BINARY, u1}));
        r.u1 = readFile(u1);
        r.u2 = r.u1 + QByteArray(64, 'P');
        r.c1 = noise(9000, 1);
        r.c2 = noise(9100, 2);
        r.b1 = noise(12000, 3);
        r.b2 = r.b1;
        r.b2.replace(100, 5, "NEWER");
        r.l1 = noise(7000, 4);
        r.l2 = noise(7500, 5);
        r.newTxt = "new file\n";
        r.plainCfg = "new\n";
        r.readme = "read me\n";
        r.pre = script("pre");
        r.post = script("post");
        ASSERT_TRUE(publishVersion(r, 2, false));
        ASSERT_TRUE(publishVersion(r, 3, true));
        r.e1 = buildProgram(r.root, 1);
        r.e2 = buildProgram(r.root, 2);
        r.e3 = buildProgram(r.root, 3);
        ASSERT_FALSE(r.e1.isEmpty() || r.e2.isEmpty() || r.e3.isEmpty());
        ASSERT_TRUE(publishExecutables(r, 4));
        QImage banner(468, 60, QImage::Format_RGB32);
        banner.fill(Qt::darkBlue);
        ASSERT_TRUE(banner.save(r.root + "/banner.png", "PNG"));
    }
    static void TearDownTestSuite() {
        delete s_release;
        delete s_serverDir;
        s_release = nullptr;
        s_serverDir = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_NE(s_release, nullptr);
        StandinOptions options;
        options.root = s_release->root;
        options.faults = faults();
        options.banner = true;
        options.bannerReply = "http://127.0.0.1:{port}/banner.png,https://example.invalid/x";
        m_service = std::make_unique<UpdateServiceStandin>(options);
        ASSERT_TRUE(m_service->started());
        m_sandbox.setEnv("HW3_UPDATE_BANNER_PORT", QString::number(m_service->bannerPort()));
        m_sandbox.setEnv("HW3_UPDATE_TEST_ANSWER", "yes");
        m_sandbox.enableLog();
        installV1();
    }

    void TearDown() override { killLeftovers(); }

    virtual QByteArray faults() const { return {}; }

    QString inst() const { return m_sandbox.appDir(); }
    QString out(const QString& name) const { return m_sandbox.root() + "/out/" + name; }
    QString session() const { return m_sandbox.tmp() + "/hollerwire_temp_0"; }
    QString baseUrl() const { return QString("http://%1/files").arg(m_service->host()); }

    // Serves a fresh copy of version 2 as version, for a test to change; returns its folder, or
    // nothing when it could not be made.
    QString copyOfVersion2(int version) const {
        const QString files = s_release->root + "/files";
        const QString served = files + "/" + QString::number(version);
        QDir(served).removeRecursively();
        return runProgram("cp", {"-a", files + "/2", served}) ? served : QString();
    }

    void writeChannel(int version) {
        writeFile(
            m_sandbox.configDir() + "/update.ini",
            QString("[Channel]\nalpha=%1\nalphaRevno=%2\n").arg(baseUrl()).arg(version).toUtf8());
    }

    void installV1() {
        const Release& r = *s_release;
        QDir(inst()).removeRecursively();
        auto put = [&](const QString& name, const QByteArray& bytes, int mode = 0644) {
            writeFile(inst() + "/" + name, bytes);
            ::chmod(QFile::encodeName(inst() + "/" + name).constData(), mode);
        };
        put("update", r.u1, 0755);
        put("update.ini", "[update]\nstreams=3\n");
        put("hw3client_runscript.sh",
            "#!/bin/sh\nR=$(dirname \"$TMPDIR\")\n{ echo \"$PWD\"; echo \"args:$*\"; } > "
            "\"$R/out/client-started\"\n",
            0755);
        put("hw3client_linux_amd64", r.c1, 0755);
        put("libbar.so.4", r.b1, 0755);
        put("lib/libfoo.so.5", r.l1, 0755);
        put("plain.cfg", "old\n");
        put("readme.txt", r.readme);
        put("keepme.txt", "keep\n");
        put("data/old.txt", "old data\n");
        put("olddir/x/y.txt", "y\n");
        QDir().mkpath(m_sandbox.root() + "/out");
        writeChannel(2);
    }

    // The hand-over state the updater phase leaves: the current updater in the session
    // directory with the session record for the client phase, and the installation's lock file
    // (which a client phase started here takes itself).
    void prepareClientPhase(int version) {
        writeFile(inst() + "/update.lock", {});
        ::chmod(QFile::encodeName(inst() + "/update.lock").constData(), 0600);
        QDir().mkpath(session());
        ::chmod(QFile::encodeName(session()).constData(), 0700);
        writeFile(session() + "/update", s_release->u1);
        ::chmod(QFile::encodeName(session() + "/update").constData(), 0755);
        writeFile(session() + "/update.ini",
                  QString("[update]\nstreams=3\n[Channel]\nalpha=%1\nalphaRevno=%2\n"
                          "[current]\nversion=%2\ndir=%3\nhw3dir=%4\ntype=client_linux_amd64\n")
                      .arg(baseUrl())
                      .arg(version)
                      .arg(session(), inst())
                      .toUtf8());
        writeChannel(version);
    }

    std::unique_ptr<QProcess> startClientPhase(int version) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_sandbox.environment());
        process->setWorkingDirectory(session());
        process->start(session() + "/update",
                       {"--clientupdate", "client_linux_amd64", QString::number(version), "#"});
        process->waitForStarted(5000);
        return process;
    }

    // Runs a client phase that ends failed (its window waits with the cancellation box) and
    // checks that the install is as it was, without the run's lock file.
    void runFailingClientPhase(int version) {
        prepareClientPhase(version);
        TreeSnapshot before = snapshotTree(inst());
        before.remove("update.lock");  // the run's lock file, which goes once the run is over
        auto process = startClientPhase(version);
        ASSERT_TRUE(m_sandbox.waitForBox("Update cancelled. Push \"Details\" to check reasons.",
                                         std::chrono::seconds(60)));
        EXPECT_EQ(snapshotTree(inst()), before);
        process->kill();
        process->waitForFinished(5000);
    }

    // Starts the client phase of version 2 by hand in the session that prepareClientPhase made and
    // expects it to end with status 2 and one "Error" box saying text, having changed neither
    // the install nor the session. The lock file is left out: a phase that locked the install
    // lets it go at its end. Call it through ASSERT_NO_FATAL_FAILURE.
    void expectClientPhaseRefused(const QString& text) {
        const auto withoutLockFile = [&] {
            TreeSnapshot tree = snapshotTree(inst());
            tree.remove("update.lock");
            return tree;
        };
        const TreeSnapshot before = withoutLockFile();
        const TreeSnapshot sessionBefore = snapshotTree(session());
        auto process = startClientPhase(2);
        ASSERT_TRUE(process->waitForFinished(60000));
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 2);
        const QList<Box> boxes = m_sandbox.boxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes.at(0).title, "Error");
        EXPECT_EQ(boxes.at(0).text.toStdString(), text.toStdString());
        EXPECT_EQ(withoutLockFile(), before);
        EXPECT_EQ(snapshotTree(session()), sessionBefore);
    }

    // Kills the client phase of version 2 after its fourth finished replacement, as a user's
    // kill -9 would: the session directory stays, the install is part old, part new.
    void killClientPhaseDuringReplacement() {
        prepareClientPhase(2);
        m_sandbox.setEnv("HW3_UPDATE_TEST_HOLD_AFTER_REPLACEMENTS", "4");
        m_sandbox.setEnv("HW3_UPDATE_TEST_HOLD_MARKER", m_sandbox.root() + "/held");
        auto process = startClientPhase(2);
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(m_sandbox.root() + "/held"); },
                            std::chrono::seconds(60)));
        ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
        process->waitForFinished(5000);
        m_sandbox.setEnv("HW3_UPDATE_TEST_HOLD_AFTER_REPLACEMENTS", "");
    }

    // The files a finished client update leaves, by digest; modes checked separately.
    QMap<QString, QByteArray> v2Files() const {
        const Release& r = *s_release;
        return {{"hw3client_linux_amd64", r.c2},
                {"lib/libfoo.so.5", r.l2},
                {"libbar.so.4", r.b2},
                {"update", r.u2},
                {"newdir/sub/new.txt", r.newTxt},
                {"plain.cfg", r.plainCfg},
                {"readme.txt", r.readme},
                {"pre.sh", r.pre},
                {"post.sh", r.post},
                {"keepme.txt", "keep\n"}};
    }

    void expectV2Installed() { expectV2InstalledIn(inst()); }
    void expectV2InstalledIn(const QString& install) {
        const QMap<QString, QByteArray> files = v2Files();
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            EXPECT_EQ(sha512Hex(readFile(install + "/" + it.key())), sha512Hex(it.value()))
                << it.key().toStdString();
        for (const char* name :
             {"hw3client_linux_amd64", "lib/libfoo.so.5", "libbar.so.4", "update"})
            EXPECT_EQ(fileMode(install + "/" + name), 0755) << name;
        // Install commands are plain lines too: they keep no mode of their run.
        EXPECT_EQ(fileMode(install + "/plain.cfg") & 0111, 0);
        for (const char* name : {"pre.sh", "post.sh"})
            EXPECT_EQ(fileMode(install + "/" + name), fileMode(install + "/plain.cfg")) << name;
        EXPECT_TRUE(QFileInfo(install + "/newdir/sub").isDir());
        EXPECT_FALSE(QFileInfo::exists(install + "/data/old.txt"));
        EXPECT_TRUE(QFileInfo(install + "/data").isDir());  // the install directory stays
        EXPECT_FALSE(QFileInfo::exists(install + "/olddir"));
        EXPECT_FALSE(QFileInfo::exists(install + "/missing.txt"));
        QDirIterator it(install, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            EXPECT_FALSE(it.next().endsWith("backup")) << it.filePath().toStdString();
    }

    int fileRequests() const {
        int n = 0;
        for (const QString& path : requestedPaths()) n += path.startsWith("/files/") ? 1 : 0;
        return n;
    }

    QStringList requestedPaths() const {
        QStringList paths;
        for (const QJsonObject& request : m_service->requests())
            if (request.contains("path")) paths << request["path"].toString();
        return paths;
    }

    // Starts the updater of the install in dir as the user starts the sandbox's, and leaves it
    // running.
    std::unique_ptr<QProcess> startUpdaterIn(const QString& dir) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_sandbox.environment());
        process->setWorkingDirectory(m_sandbox.root());
        process->start(dir + "/update", QStringList());
        process->waitForStarted(5000);
        return process;
    }

    // Runs the updater from the install as the user starts it and waits out both phases: the
    // updater phase must end with status 0 and the client phase it starts must start the client.
    // Call it through ASSERT_NO_FATAL_FAILURE.
    void runBothPhases() {
        const auto phase1 = m_sandbox.run({}, std::chrono::seconds(60));
        ASSERT_TRUE(phase1.exited);
        EXPECT_EQ(phase1.exitCode, 0);
        ASSERT_NO_FATAL_FAILURE(waitForTheClientAndTheEnd());
    }
    // Runs the updater phase, which must end with status 0, and waits until the client phase it
    // starts is held in its pre-install command, whose output goes to a FIFO that no one reads
    // yet: out("pre"). Call it through ASSERT_NO_FATAL_FAILURE.
    void runToTheHeldPreInstallCommand() {
        ASSERT_EQ(::mkfifo(QFile::encodeName(out("pre")).constData(), 0600), 0);
        const auto phase1 = m_sandbox.run({}, std::chrono::seconds(60));
        ASSERT_TRUE(phase1.exited);
        EXPECT_EQ(phase1.exitCode, 0);
        ASSERT_TRUE(m_sandbox.waitForLog("Starting \"pre.sh\" state", std::chrono::seconds(60)));
    }
    // Starts another updater while a run is held and expects it to end with status 0, having
    // made no session of its own and changed nothing in the install. Call it through
    // ASSERT_NO_FATAL_FAILURE.
    void expectAnotherRunEndsChangingNothing() {
        const TreeSnapshot before = snapshotTree(inst());
        const QString otherSession = m_sandbox.tmp() + "/hollerwire_temp_1";
        auto other = m_sandbox.start({});
        // A run that goes on makes a session of its own; the limit only matters when it does not.
        EXPECT_TRUE(waitFor(
            [&] {
                return other->state() == QProcess::NotRunning || QFileInfo::exists(otherSession);
            },
            std::chrono::seconds(60)));
        EXPECT_EQ(other->state(), QProcess::NotRunning);
        EXPECT_EQ(other->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(other->exitCode(), 0);
        EXPECT_FALSE(QFileInfo::exists(otherSession));
        EXPECT_EQ(snapshotTree(inst()), before);
    }
    // Lets the output of the pre-install command that runToTheHeldPreInstallCommand held through
    // and waits until that run has started the client and ended. Call it through
    // ASSERT_NO_FATAL_FAILURE.
    void releaseTheHeldRun() {
        const FileDescriptor reader(
            ::open(QFile::encodeName(out("pre")).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(reader.get(), 0);
        ASSERT_NO_FATAL_FAILURE(waitForTheClientAndTheEnd());
    }
    // Waits until a client phase has started the client and no process below the sandbox is left.
    // Call it through ASSERT_NO_FATAL_FAILURE.
    void waitForTheClientAndTheEnd() {
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(out("client-started")); },
                            std::chrono::seconds(60)));
        ASSERT_TRUE(waitForNoProcesses());
    }

    // Waits until no process runs a program below the sandbox, then kills what is left.
    bool waitForNoProcesses(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitFor([&] { return processesUnderRoot().isEmpty(); }, timeout);
    }
    QList<int> processesUnderRoot() const {
        QList<int> pids;
        for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
            bool ok = false;
            const int n = pid.toInt(&ok);
            if (!ok) continue;
            const QString exe = QFileInfo("/proc/" + pid + "/exe").symLinkTarget();
            if (exe.startsWith(m_sandbox.root() + "/")) pids << n;
        }
        return pids;
    }
    void killLeftovers() {
        for (int pid : processesUnderRoot()) ::kill(pid, SIGKILL);
    }

    UpdaterSandbox m_sandbox;
    std::unique_ptr<UpdateServiceStandin> m_service;
};

TEST_F(FileRoad, TwoPhasesUpdateTheUpdaterThenTheClient) {
    const Release& r = *s_release;
    const auto phase1 = m_sandbox.run({}, std::chrono::seconds(60));
    ASSERT_TRUE(phase1.exited);
    EXPECT_EQ(phase1.exitCode, 0);

    // Updater phase.
    EXPECT_EQ(sha512Hex(readFile(session() + "/update")), sha512Hex(r.u2));
    EXPECT_EQ(fileMode(session() + "/update"), 0755);
    EXPECT_EQ(readFile(session() + "/update_old"), r.u1);
    const QStringList log1 = m_sandbox.logLines();
    const QString joined1 = log1.join('\n');
    EXPECT_TRUE(joined1.contains("Alpha channel detected, URL = \"" + baseUrl() + "/\""))
        << joined1.toStdString();
    EXPECT_TRUE(joined1.contains("startClientUpdater"));
    EXPECT_TRUE(joined1.contains("\"--clientupdate\", \"client_linux_amd64\", \"2\", \"#\""));

    ASSERT_NO_FATAL_FAILURE(waitForTheClientAndTheEnd());

    // The server saw the updater's description, the patch (not the packed updater), then the
    // client's description and only the payloads that changed.
    const QStringList paths = requestedPaths();
    const QStringList expected{"/files/2/update_linux_amd64.ini._lzma2_",
                               "/files/2/update_linux_amd64.ini.sig",
                               "/files/2/updater/update.v1_patch_",
                               "/files/2/hw3_client_linux_amd64.ini._lzma2_",
                               "/files/2/hw3_client_linux_amd64.ini.sig",
                               "/files/2/client/hw3client_linux_amd64._lzma2_",
                               "/files/2/client/lib/libfoo.so.5.gz",
                               "/files/2/client/libbar.so.4.v1_patch_",
                               "/files/2/client/newdir/sub/new.txt",
                               "/files/2/client/plain.cfg",
                               "/files/2/client/update._lzma2_",
                               "/files/2/client/pre.sh",
                               "/files/2/client/post.sh",
                               "/banner.png"};
    EXPECT_EQ(QSet<QString>(paths.begin(), paths.end()),
              QSet<QString>(expected.begin(), expected.end()))
        << paths.join(' ').toStdString();
    EXPECT_EQ(paths.size(), expected.size());
    int udp = 0, maxConcurrent = 0;
    for (const QJsonObject& request : m_service->requests()) {
        if (request.contains("udp")) {
            ++udp;
            EXPECT_EQ(request["udp"].toString(), "0101");
        }
        maxConcurrent = std::max(maxConcurrent, request["concurrent"].toInt());
    }
    EXPECT_EQ(udp, 1);  // the client phase takes the banner from the cache
    EXPECT_LE(maxConcurrent, 3);

    // Install commands: before the replacement the client was still v1, after it v2.
    const QList<QByteArray> pre = readFile(out("pre")).split('\n');
    ASSERT_GE(pre.size(), 2);
    EXPECT_EQ(pre[0], "args: --a --b");
    EXPECT_EQ(QString::fromLatin1(pre[1]), sha512Hex(r.c1));
    const QList<QByteArray> post = readFile(out("post")).split('\n');
    ASSERT_GE(post.size(), 2);
    EXPECT_EQ(post[0], "args: ");
    EXPECT_EQ(QString::fromLatin1(post[1]), sha512Hex(r.c2));

    expectV2Installed();
    EXPECT_FALSE(QFileInfo::exists(session()));
    EXPECT_EQ(readFile(out("client-started")), (inst() + "\nargs:\n").toUtf8());
    EXPECT_FALSE(QFileInfo::exists(m_sandbox.tmp() + "/hollerwire_banner.jpg"));
    EXPECT_FALSE(QFileInfo::exists(m_sandbox.tmp() + "/hollerwire_banner.txt"));
    EXPECT_EQ(m_sandbox.logFiles().size(), 2);
    const QString log = m_sandbox.logLines().join('\n');
    EXPECT_TRUE(log.contains("Continuing previous session"));
    EXPECT_TRUE(log.contains("Found temp banner \"https://example.invalid/x\""));
    EXPECT_TRUE(log.contains("Deleted local update.ini"));
    EXPECT_EQ(log.count("onUpdateFinished"), 2);
    QSettings record(inst() + "/update.ini", QSettings::IniFormat);
    EXPECT_FALSE(record.contains("current/version"));
    EXPECT_EQ(record.value("update/streams").toString(), "3");
}

TEST_F(FileRoad, LateDigestFailureRollsTheInstallBackByteForByte) {
    runFailingClientPhase(3);
    const QString log = m_sandbox.logLines().join('\n');
    EXPECT_TRUE(log.contains("Signature check failed for \"" + inst() + "/update\""));
    EXPECT_TRUE(QFileInfo::exists(out("pre")));    // the commands before ran
    EXPECT_FALSE(QFileInfo::exists(out("post")));  // the ones after never did
    EXPECT_FALSE(QFileInfo::exists(out("client-started")));
}

TEST_F(FileRoad, KilledClientPhaseIsCompletedByARerun) {
    ASSERT_NO_FATAL_FAILURE(killClientPhaseDuringReplacement());

    // Every installed file is whole: its new content, or its old one (possibly moved aside).
    const Release& r = *s_release;
    const QMap<QString, QPair<QByteArray, QByteArray>> versions{
        {"hw3client_linux_amd64", {r.c1, r.c2}},
        {"lib/libfoo.so.5", {r.l1, r.l2}},
        {"libbar.so.4", {r.b1, r.b2}},
        {"update", {r.u1, r.u2}}};
    for (auto it = versions.cbegin(); it != versions.cend(); ++it) {
        const QString path = inst() + "/" + it.key();
        const QString backup = path + ".hw3_update_backup";
        if (QFileInfo::exists(path)) {
            const QByteArray content = readFile(path);
            EXPECT_TRUE(content == it.value().first || content == it.value().second)
                << it.key().toStdString();
        } else {
            EXPECT_EQ(readFile(backup), it.value().first) << it.key().toStdString();
        }
    }

    const int before = fileRequests();
    auto rerun = startClientPhase(2);
    ASSERT_TRUE(rerun->waitForFinished(60000));
    EXPECT_EQ(rerun->exitCode(), 0);
    expectV2Installed();
    EXPECT_TRUE(m_sandbox.logLines().join('\n').contains("Continuing previous session"));
    // Everything was downloaded and verified before the kill: nothing is fetched again.
    EXPECT_EQ(fileRequests(), before);
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(out("client-started")); }));
}

// On a file system without unnamed files, a client phase killed while it writes leaves its new
// files under hidden names beside their destinations (as planted here). The rerun that completes
// the update removes them, and leaves a name that only looks alike.
TEST_F(FileRoad, RerunRemovesTheNewFilesOfWritesAKillCutShort) {
    ASSERT_NO_FATAL_FAILURE(killClientPhaseDuringReplacement());
    const QStringList leftovers{inst() + "/.hw3_update_new.Ab3dE9",
                                inst() + "/lib/.hw3_update_new.Zz9y0X"};
    const QString alike = inst() + "/lib/.hw3_update_new.Zz9y0X.mine";
    for (const QString& path : leftovers + QStringList{alike})
        ASSERT_TRUE(writeFile(path, "part of a file"));

    auto rerun = startClientPhase(2);
    ASSERT_TRUE(rerun->waitForFinished(60000));
    EXPECT_EQ(rerun->exitCode(), 0);
    for (const QString& path : leftovers)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_EQ(readFile(alike), "part of a file");
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(out("client-started")); }));
}

// An updater started from the installation while the client phase works on it ends at once
// (status 0) and changes nothing: the client phase, which listens under another socket name,
// holds the installation's lock that the updater phase handed to it. The client phase is held
// in its pre-install command, whose output goes to a FIFO that no one reads yet.
TEST_F(FileRoad, UpdaterStartedDuringTheClientPhaseEndsAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(runToTheHeldPreInstallCommand());
    ASSERT_NO_FATAL_FAILURE(expectAnotherRunEndsChangingNothing());

    // The client phase then completes the update.
    ASSERT_NO_FATAL_FAILURE(releaseTheHeldRun());
    expectV2Installed();
    EXPECT_FALSE(QFileInfo::exists(inst() + "/update.lock"));  // a finished run leaves none
}

// How a live run's lock file may come to be open to others: a chmod of the installation while
// the run holds it (to be read, or written too, by others), or a file system that cannot narrow
// modes at all (vfat, CIFS), emulated by a preloaded shim that shows 0755 on top of every mode in
// the installation, there with or without RENAME_EXCHANGE.
struct LockFilePlane {
    const char* name;
    int modeWhileHeld;  // given to the lock file while the run is held; 0: none
    bool fixedModes;
    bool noExchange;
};

void PrintTo(const LockFilePlane& plane, std::ostream* os) {
    *os << plane.name;
}

class LiveRunsLockFile : public FileRoad, public ::testing::WithParamInterface<LockFilePlane> {
protected:
    static ino_t inodeOf(const QString& path) {
        struct stat info {};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
    }
};

// An updater started while a run is held in its pre-install command, with that run's lock file
// open to others, neither replaces nor removes the lock file nor works beside the run: it ends
// with status 0 and changes nothing. The held run then completes the update.
TEST_P(LiveRunsLockFile, IsNeitherReplacedNorRemovedAndNoSecondRunWorksBesideIt) {
    const LockFilePlane& plane = GetParam();
    if (plane.fixedModes) {
        m_sandbox.setEnv("LD_PRELOAD", FIXED_MODE_SHIM);
        m_sandbox.setEnv("HW_TEST_FIXED_MODE_DIR", inst());
        if (plane.noExchange) m_sandbox.setEnv("HW_TEST_NO_RENAME_EXCHANGE", "1");
    }
    ASSERT_NO_FATAL_FAILURE(runToTheHeldPreInstallCommand());
    const QString lockFile = inst() + "/update.lock";
    if (plane.modeWhileHeld != 0) {
        ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), plane.modeWhileHeld), 0);
    }
    const ino_t held = inodeOf(lockFile);
    ASSERT_NE(held, ino_t(0));

    ASSERT_NO_FATAL_FAILURE(expectAnotherRunEndsChangingNothing());
    EXPECT_EQ(inodeOf(lockFile), held);
    const QString log = m_sandbox.logLines().join('\n');
    EXPECT_TRUE(log.contains("Another update of this installation is running, aborting"))
        << log.toStdString();
    EXPECT_TRUE(m_sandbox.boxes().isEmpty());

    ASSERT_NO_FATAL_FAILURE(releaseTheHeldRun());
    EXPECT_EQ(readFile(inst() + "/plain.cfg"), s_release->plainCfg);
    EXPECT_EQ(readFile(inst() + "/update"), s_release->u2);
    EXPECT_FALSE(QFileInfo::exists(lockFile));  // a finished run leaves none
}

INSTANTIATE_TEST_SUITE_P(
    OpenToOthers, LiveRunsLockFile,
    ::testing::Values(LockFilePlane{"MadeOpenWhileHeld", 0644, false, false},
                      LockFilePlane{"MadeWritableByAllWhileHeld", 0666, false, false},
                      LockFilePlane{"FixedModes", 0, true, false},
                      LockFilePlane{"FixedModesWithoutExchange", 0, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileRoad, RerunFromTheInstallRemovesOnlyTheAbandonedSession) {
    ASSERT_NO_FATAL_FAILURE(killClientPhaseDuringReplacement());
    QStringList backups;
    QDirIterator found(inst(), {"*.hw3_update_backup"}, QDir::Files, QDirIterator::Subdirectories);
    while (found.hasNext()) backups << found.next();
    ASSERT_FALSE(backups.isEmpty());

    // Look-alikes that must stay: no record, another install's record, and a session of this
    // install that a running updater holds (it waits for a versions answer that never comes).
    const auto sessionRecord = [](const QString& dir, const QString& install) {
        return QString("[current]\nversion=2\ndir=%1\nhw3dir=%2\ntype=client_linux_amd64\n")
            .arg(dir, install)
            .toUtf8();
    };
    const QString noRecord = m_sandbox.tmp() + "/hollerwire_temp_7";
    const QString otherInstall = m_sandbox.tmp() + "/hollerwire_temp_8";
    const QString held = m_sandbox.tmp() + "/hollerwire_temp_9";
    writeFile(noRecord + "/hw3client_linux_amd64._lzma2_", "x");
    writeFile(otherInstall + "/update.ini", sessionRecord(otherInstall, m_sandbox.root() + "/x"));
    writeFile(held + "/update.ini", sessionRecord(held, inst()));
    writeFile(held + "/update", s_release->u1);
    ::chmod(QFile::encodeName(held + "/update").constData(), 0755);
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QProcessEnvironment holderEnv = m_sandbox.environment();
    holderEnv.insert("HW3_CONFIG_DIR", m_sandbox.root() + "/holder-cfg");
    holderEnv.insert("TMPDIR", m_sandbox.root() + "/holder-tmp");
    holderEnv.insert("HW3_UPDATE_VERSIONS_HOST", QString("127.0.0.1:%1").arg(silent.serverPort()));
    holderEnv.insert("HW3_UPDATE_TEST_VERSIONS_TIMEOUT_MS", "600000");
    QDir().mkpath(m_sandbox.root() + "/holder-tmp");
    QProcess holder;
    holder.setProcessEnvironment(holderEnv);
    holder.start(held + "/update", QStringList());
    ASSERT_TRUE(holder.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return silent.hasPendingConnections(); }, std::chrono::seconds(60)));

    // The user starts the updater again from the install directory: both phases run.
    const auto phase1 = m_sandbox.run({}, std::chrono::seconds(60));
    ASSERT_TRUE(phase1.exited);
    EXPECT_EQ(phase1.exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(out("client-started")); },
                        std::chrono::seconds(60)));
    EXPECT_EQ(holder.state(), QProcess::Running);
    holder.kill();
    holder.waitForFinished(5000);
    ASSERT_TRUE(waitForNoProcesses());
    expectV2Installed();

    EXPECT_FALSE(QFileInfo::exists(session()));
    for (const QString& dir : {noRecord, otherInstall, held})
        EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
    EXPECT_TRUE(QFileInfo::exists(held + "/update.ini"));
    const QString log = m_sandbox.logLines().join('\n');
    EXPECT_EQ(log.count("Removed abandoned update session"), 1) << log.toStdString();
    EXPECT_TRUE(log.contains("Removed abandoned update session \"" + session() + "\" true"));
    // The first run after the kill told that it found the install half replaced.
    EXPECT_TRUE(log.contains("Interrupted update found in \"" + inst() + "\""))
        << log.toStdString();
}

TEST_F(FileRoad, ExecutablesArePatchedThroughTheirElementsAndUnpackedFromTheirProgram) {
    const Release& r = *s_release;
    // The patch works on the client's ELF element, the packed files hold encoded programs.
    EXPECT_TRUE(r.elementsReport.startsWith("ELF_64_X64 old 0+" + QByteArray::number(r.e1.size())))
        << r.elementsReport.constData();
    const QString served = r.root + "/files/4/client/";
    EXPECT_EQ(packedDirective(readFile(served + "hw3client_linux_amd64._lzma2_")),
              hwpatch::PACKED_EXECUTABLE);
    EXPECT_EQ(packedDirective(readFile(served + "mishap_sender._lzma2_")),
              hwpatch::PACKED_EXECUTABLE);

    writeFile(inst() + "/hw3client_linux_amd64", r.e1);
    prepareClientPhase(4);
    auto process = startClientPhase(4);
    ASSERT_TRUE(process->waitForFinished(60000));
    EXPECT_EQ(process->exitCode(), 0);

    const QStringList paths = requestedPaths();
    EXPECT_TRUE(paths.contains("/files/4/client/hw3client_linux_amd64.v1_patch_"));
    EXPECT_FALSE(paths.contains("/files/4/client/hw3client_linux_amd64._lzma2_"));
    EXPECT_TRUE(paths.contains("/files/4/client/mishap_sender._lzma2_"));
    EXPECT_EQ(readFile(inst() + "/hw3client_linux_amd64"), r.e2);
    EXPECT_EQ(readFile(inst() + "/mishap_sender"), r.e3);
    // Both run as the programs they were built as.
    for (const auto& [name, expected] :
         {std::pair<QString, QByteArray>{"hw3client_linux_amd64", "client v2 "},
          std::pair<QString, QByteArray>{"mishap_sender", "client v3 "}}) {
        EXPECT_EQ(fileMode(inst() + "/" + name), 0755) << name.toStdString();
        QByteArray output;
        EXPECT_TRUE(runProgram(inst() + "/" + name, {}, &output)) << name.toStdString();
        EXPECT_TRUE(output.startsWith(expected)) << output.constData();
    }
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(out("client-started")); }));
}

TEST_F(FileRoad, LineLeavingItsDirectoryFailsTheRunBeforeAnythingChanges) {
    struct Case {
        const char* name;
        QString section;  // of the client's description; "updater": the updater's
        QString lines;    // %1 stands for a valid "digest::size"
        QString refused;  // what the log names
    };
    const QList<Case> cases{
        {"file key going up", "client", "../evil.txt=%1\n", "\"client\" \"../evil.txt="},
        {"percent-escaped file key", "client", "%2E%2E/escaped.txt=%1\n",
         "\"client\" \"../escaped.txt="},
        {"absolute target", "client", "x._lzma2_=%1::%1::/tmp/x\n", "::/tmp/x\""},
        {"delete going up", "delete", "../keepme.txt=1\n", "\"delete\" \"../keepme.txt=1\""},
        {"patch target going up", "client", "lib.v9_patch_=%1::%1::../libbar.so.4\n",
         "::../libbar.so.4\""},
        {"command going up", "preinstall", "../pre.sh=linux64\n",
         "\"preinstall\" \"../pre.sh=linux64\""},
        {"updater file going up", "updater", "../update=%1\n", "\"updater\" \"../update="},
    };
    int version = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++version;
        VersionFolder v(s_release->root + "/files", version);
        const QString valid = v.put("client", "readme.txt", s_release->readme);
        const bool updaterPhase = c.section == "updater";
        QString text = updaterPhase ? "[updater]\nupdate=" + valid + "\n"
                                    : "[client]\nreadme.txt=" + valid + "\n";
        if (!updaterPhase && c.section != "client") text += "[" + c.section + "]\n";
        text += QString(c.lines).arg(valid);
        ASSERT_TRUE(v.publishDescription(
            updaterPhase ? "update_linux_amd64.ini" : "hw3_client_linux_amd64.ini", text.toUtf8()));
        QFile::remove(m_sandbox.root() + "/boxes.jsonl");
        QDir(session()).removeRecursively();
        const int requestsBefore = m_service->requests().size();

        std::unique_ptr<QProcess> process;
        TreeSnapshot before;
        if (updaterPhase) {
            writeChannel(version);
            before = snapshotTree(inst());
            process = m_sandbox.start({});
        } else {
            prepareClientPhase(version);
            before = snapshotTree(inst());
            process = startClientPhase(version);
        }
        EXPECT_TRUE(m_sandbox.waitForBox("Update cancelled. Push \"Details\" to check reasons.",
                                         std::chrono::seconds(60)));
        process->kill();
        process->waitForFinished(5000);
        // The session ended with the refused description, so no later run reuses it.
        EXPECT_FALSE(QFileInfo::exists(session()));
        EXPECT_FALSE(
            QSettings(inst() + "/update.ini", QSettings::IniFormat).contains("current/dir"));
        TreeSnapshot after = snapshotTree(inst());
        // The updater phase keeps its session record there, and the lock file of a killed run
        // stays for the next run to take.
        for (TreeSnapshot* snapshot : {&before, &after}) {
            snapshot->remove("update.ini");
            snapshot->remove("update.lock");
        }
        EXPECT_EQ(after, before);
        const QString log = m_sandbox.logLines().join('\n');
        EXPECT_TRUE(log.contains("Refused line") && log.contains(c.refused)) << log.toStdString();
        // Only the description and its signature were fetched.
        for (const QJsonObject& request : m_service->requests().mid(requestsBefore))
            EXPECT_TRUE(request["path"].toString().contains(".ini") ||
                        request["path"].toString() == "/banner.png" || request.contains("udp"))
                << request["path"].toString().toStdString();
        writeFile(inst() + "/update.ini", "[update]\nstreams=3\n");
    }
}

TEST_F(FileRoad, RefusedDescriptionIsFetchedAnewOnceRepublished) {
    // Version 40 is version 2 but for a line in the updater's description that leaves the
    // install; the publisher then signs it again without that line.
    const int version = 40;
    const QString files = s_release->root + "/files";
    const QString served = copyOfVersion2(version);
    ASSERT_FALSE(served.isEmpty());
    VersionFolder v(files, version);
    const QByteArray updaterText = readFile(files + "/2/.unpacked/update_linux_amd64.ini");
    ASSERT_FALSE(updaterText.isEmpty());
    ASSERT_TRUE(v.publishDescription(
        "update_linux_amd64.ini",
        updaterText + "../evil.txt=" + v.put("updater", "evil.txt", "evil").toUtf8() + "\n"));
    writeChannel(version);
    const QString cancelled = "Update cancelled. Push \"Details\" to check reasons.";

    auto refused = m_sandbox.start({});
    EXPECT_TRUE(m_sandbox.waitForBox(cancelled, std::chrono::seconds(60)));
    refused->kill();
    refused->waitForFinished(5000);
    const QString log = m_sandbox.logLines().join('\n');
    ASSERT_TRUE(log.contains("Refused line \"updater\" \"../evil.txt=")) << log.toStdString();
    // Neither the session record nor the refused description is kept.
    EXPECT_FALSE(QSettings(inst() + "/update.ini", QSettings::IniFormat).contains("current/dir"));
    EXPECT_FALSE(QFileInfo::exists(session()));

    for (const char* suffix : {"._lzma2_", ".sig"}) {
        const QString name = QString("/update_linux_amd64.ini") + suffix;
        ASSERT_TRUE(QFile::remove(served + name));
        ASSERT_TRUE(QFile::copy(files + "/2" + name, served + name));
    }
    QFile::remove(m_sandbox.root() + "/boxes.jsonl");
    auto rerun = m_sandbox.start({});
    // A rerun that kept the refused description would refuse it again and wait with the box.
    const auto cancelledAgain = [&] {
        return m_sandbox.waitForBox(cancelled, std::chrono::milliseconds(0));
    };
    ASSERT_TRUE(waitFor([&] { return rerun->state() == QProcess::NotRunning || cancelledAgain(); },
                        std::chrono::seconds(60)));
    ASSERT_FALSE(cancelledAgain()) << m_sandbox.logLines().join('\n').toStdString();
    EXPECT_EQ(rerun->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(rerun->exitCode(), 0);
    ASSERT_NO_FATAL_FAILURE(waitForTheClientAndTheEnd());
    expectV2Installed();
    EXPECT_EQ(requestedPaths().count("/files/40/update_linux_amd64.ini._lzma2_"), 2);
}

// A run that failed or was killed leaves its session recorded in the install's update.ini. When
// the directory itself went (a reboot, the temporary directory's cleaner) and another local user
// took its name, the next run (as root) neither continues in nor removes what it finds there:
// it starts a session of its own and leaves the name as it is. The run's own private directory
// is continued as before.
struct TakenSession {
    const char* name;
    int recordedVersion;  // the run targets version 2
    bool continued;
    // Puts at `taken` what the case says (root: the sandbox root); returns the directory that
    // must stay as it is (`taken`, or a link's target), empty on failure.
    std::function<QString(const QString& taken, const QString& root)> plant;
};

void PrintTo(const TakenSession& c, std::ostream* os) {
    *os << c.name;
}

// What the other user's program does when anyone runs it.
const char* const kPlantedProgram =
    "#!/bin/sh\nid -u > \"$(dirname \"$0\")/../../out/planted-ran\"\n";

QString plantAsOtherUser(const QString& script, const QString& taken, const QString& root) {
    return OtherUser::run({"sh", "-c", script, "sh", taken, root, kPlantedProgram}) ? taken
                                                                                    : QString();
}

QString plantLinkToPrivateDirectory(const QString& taken, const QString& root) {
    const QString target = root + "/private";
    if (!writeFile(target + "/keys", "root's keys") ||
        !QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) ||
        !OtherUser::run({"ln", "-s", target, taken}))
        return {};
    return target;
}

class RecordedSessionName : public FileRoad, public ::testing::WithParamInterface<TakenSession> {};

TEST_P(RecordedSessionName, IsContinuedOnlyWhenItIsTheRunnersPrivateDirectory) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(OtherUser::shareDirectory(m_sandbox.root(), m_sandbox.tmp()));
    const TakenSession& c = GetParam();
    const QString root = m_sandbox.root();
    const QByteArray precious = "root's config";
    ASSERT_TRUE(writeFile(root + "/precious", precious));
    const QString taken = session();
    const QString held = c.plant(taken, root);
    ASSERT_FALSE(held.isEmpty());
    const TreeSnapshot before = snapshotTree(held);
    ASSERT_TRUE(writeFile(inst() + "/update.ini",
                          QString("[update]\nstreams=3\n[current]\nversion=%1\ndir=%2\nhw3dir=%3\n"
                                  "type=update_linux_amd64\n")
                              .arg(c.recordedVersion)
                              .arg(taken, inst())
                              .toUtf8()));

    ASSERT_NO_FATAL_FAILURE(runBothPhases());
    expectV2Installed();

    const QStringList logs = m_sandbox.logFiles();
    ASSERT_EQ(logs.size(), 2);
    const QString updaterPhase = QString::fromLocal8Bit(readFile(logs.first()));
    QStringList started;
    for (const QString& line : m_sandbox.logLines())
        if (line.contains("starting")) started << line;
    const bool startedFromTaken = started.join('\n').contains(taken + "/");
    if (c.continued) {
        EXPECT_TRUE(updaterPhase.contains("Continuing previous session"));
        EXPECT_TRUE(startedFromTaken) << started.join('\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(taken));  // the finished run removed it
        return;
    }
    EXPECT_TRUE(updaterPhase.contains("record dropped: \"" + taken + "\""))
        << updaterPhase.toStdString();
    EXPECT_FALSE(updaterPhase.contains("Continuing previous session"));
    EXPECT_FALSE(updaterPhase.contains("Cleaning up previous session"));
    EXPECT_FALSE(startedFromTaken) << started.join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(out("planted-ran"))) << readFile(out("planted-ran")).constData();
    EXPECT_EQ(readFile(root + "/precious"), precious);
    EXPECT_EQ(snapshotTree(held), before);
    EXPECT_TRUE(QFileInfo::exists(taken));
}

INSTANTIATE_TEST_SUITE_P(
    Taken, RecordedSessionName,
    ::testing::Values(
        // The attack: everything the run would write or start there is the other user's.
        TakenSession{"OtherUsersOpenDirectoryWithALinkAndAProgram", 2, false,
                     [](const QString& taken, const QString& root) {
                         return plantAsOtherUser(
                             "mkdir -m 0777 \"$1\" && "
                             "ln -s \"$2/precious\" \"$1/update_linux_amd64.ini._lzma2_\" && "
                             "printf %s \"$3\" > \"$1/update\" && chmod 0755 \"$1/update\"",
                             taken, root);
                     }},
        TakenSession{"OtherUsersDirectoryOfAnotherVersion", 5, false,
                     [](const QString& taken, const QString& root) {
                         return plantAsOtherUser(
                             "mkdir -p \"$1/sub\" && echo notes > \"$1/notes.txt\" && "
                             "echo more > \"$1/sub/more.txt\"",
                             taken, root);
                     }},
        TakenSession{"LinkToAPrivateDirectoryOfRoot", 2, false, plantLinkToPrivateDirectory},
        TakenSession{"LinkOfAnotherVersion", 5, false, plantLinkToPrivateDirectory},
        // As a killed run leaves it.
        TakenSession{"OwnPrivateSession", 2, true,
                     [](const QString& taken, const QString& root) {
                         const bool made =
                             QDir().mkdir(taken) &&
                             QFile::setPermissions(
                                 taken, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
                             writeFile(taken + "/update.ini",
                                       QString("[current]\nversion=2\ndir=%1\nhw3dir=%2/app\n"
                                               "type=client_linux_amd64\n")
                                           .arg(taken, root)
                                           .toUtf8());
                         return made ? taken : QString();
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// Another local user can make directories at every numbered session name of the shared temporary
// directory, at any time. The run (as root) still installs, in a session of its own under a
// name no one could foresee, and leaves the other user's directories as they were.
TEST_F(FileRoad, SessionNamesAllTakenByAnotherUserStopNoUpdate) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    const QString tmp = m_sandbox.tmp();
    ASSERT_TRUE(OtherUser::shareDirectory(m_sandbox.root(), tmp));
    ASSERT_TRUE(OtherUser::run(
        {"sh", "-c", "cd \"$1\" && seq -f 'hollerwire_temp_%.0f' 0 999 | xargs mkdir", "sh", tmp}));
    const QStringList taken = QDir(tmp).entryList({"hollerwire_temp_*"}, QDir::AllEntries);
    ASSERT_EQ(taken.size(), 1000);

    ASSERT_NO_FATAL_FAILURE(runBothPhases());
    expectV2Installed();

    const QString log = m_sandbox.logLines().join('\n');
    const QRegularExpressionMatch started =
        QRegularExpression("startClientUpdater \"" + QRegularExpression::escape(tmp) +
                           "/(hollerwire_temp_[0-9]+)\"")
            .match(log);
    ASSERT_TRUE(started.hasMatch()) << log.toStdString();
    EXPECT_FALSE(taken.contains(started.captured(1))) << started.captured(1).toStdString();
    // The finished run removed its own session and nothing else.
    EXPECT_EQ(QDir(tmp).entryList({"hollerwire_temp_*"}, QDir::AllEntries), taken);
    for (const QString& name : taken)
        ASSERT_EQ(QFileInfo(tmp + "/" + name).ownerId(), OtherUser::kId) << name.toStdString();
}

// A client phase started by hand in a session that another process holds (a run that goes on)
// ends before it touches the install, and says why, naming the session: its record is there.
TEST_F(FileRoad, ClientPhaseStartedByHandInAHeldSessionSaysTheSessionIsInUse) {
    prepareClientPhase(2);
    const FileDescriptor holder(
        ::open(QFile::encodeName(session()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(holder.get(), 0);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_NO_FATAL_FAILURE(
        expectClientPhaseRefused("The update session " + session() +
                                 " is in use by another run; the client update cannot continue."));
}

// The same phase started by hand in the session of a live run of this install meets that run's
// install lock before it looks at the session: it ends at once, as any second run does (status
// 0, no box), and changes nothing. The live run is held in its pre-install command.
TEST_F(FileRoad, ClientPhaseStartedByHandInALiveRunsSessionEndsAsASecondRun) {
    ASSERT_NO_FATAL_FAILURE(runToTheHeldPreInstallCommand());
    const TreeSnapshot before = snapshotTree(inst());
    const TreeSnapshot sessionBefore = snapshotTree(session());

    auto process = startClientPhase(2);
    ASSERT_TRUE(process->waitForFinished(60000));
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 0);
    EXPECT_TRUE(m_sandbox.boxes().isEmpty());
    EXPECT_EQ(snapshotTree(inst()), before);
    EXPECT_EQ(snapshotTree(session()), sessionBefore);

    ASSERT_NO_FATAL_FAILURE(releaseTheHeldRun());
    expectV2Installed();
}

// The same phase started by root in a session of the installation's owner (the tests' other
// user) is refused before it touches anything, and the box says why: the session directory,
// whose record is there, is not root's own private directory.
TEST_F(FileRoad, ClientPhaseStartedByRootInTheOwnersSessionSaysWhyItIsRefused) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    prepareClientPhase(2);
    ASSERT_TRUE(runProgram("chown", {"-R", QString("%1:%1").arg(OtherUser::kId), session()}));
    ASSERT_NO_FATAL_FAILURE(expectClientPhaseRefused(
        "The update session " + session() +
        " is not a private directory of this user; the client update cannot continue."));
}

// A run whose pre-install command fails is over once it says so, though its window stays open
// until the user closes it: its lock file is gone by then, and the install is as it was.
TEST_F(FileRoad, RunWhosePreInstallCommandFailsLeavesNoLockFile) {
    // The command cannot write its output there, and fails.
    ASSERT_TRUE(QDir().mkpath(out("pre")));
    const auto phase1 = m_sandbox.run({}, std::chrono::seconds(60));
    ASSERT_TRUE(phase1.exited);
    EXPECT_EQ(phase1.exitCode, 0);
    ASSERT_TRUE(m_sandbox.waitForBox("Update cancelled. Push \"Details\" to check reasons.",
                                     std::chrono::seconds(60)));
    EXPECT_TRUE(m_sandbox.logLines().join('\n').contains("Starting \"pre.sh\" state"));
    EXPECT_FALSE(QFileInfo::exists(inst() + "/update.lock"));
    EXPECT_EQ(readFile(inst() + "/plain.cfg"), "old\n");
    EXPECT_FALSE(processesUnderRoot().isEmpty());  // the window is still open
}

// Root's run in the installation of another owner (the tests' other user) was killed in its
// updater phase: it left its session record in the installation's update.ini, which it wrote as
// the owner's file (mode 0644). The owner's next run drops the record of root's session and
// installs v2; the settings the file held stay.
TEST_F(FileRoad, OwnersRunInstallsAfterRootsRunWasKilledInItsUpdaterPhase) {
    const QString why = OtherUser::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    const QString owner = QString("%1:%1").arg(OtherUser::kId);
    const QString root = m_sandbox.root();
    ASSERT_TRUE(writeFile(root + "/boxes.jsonl", {}));
    ASSERT_TRUE(runProgram(
        "chown", {"-R", owner, inst(), m_sandbox.tmp(), m_sandbox.home(), m_sandbox.configDir(),
                  root + "/run", root + "/out", root + "/boxes.jsonl"}));
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0711), 0);

    // Root's run, with directories of its own, waits for a file server that never answers and
    // is killed there.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QProcessEnvironment rootsEnvironment = m_sandbox.environment();
    for (const char* name : {"TMPDIR", "HOME", "HW3_CONFIG_DIR", "XDG_RUNTIME_DIR"}) {
        const QString dir = root + "/root-" + name;
        ASSERT_TRUE(QDir().mkpath(dir));
        rootsEnvironment.insert(name, dir);
    }
    ASSERT_TRUE(writeFile(rootsEnvironment.value("HW3_CONFIG_DIR") + "/update.ini",
                          QString("[Channel]\nalpha=http://127.0.0.1:%1/files\nalphaRevno=2\n")
                              .arg(silent.serverPort())
                              .toUtf8()));
    QProcess roots;
    roots.setProcessEnvironment(rootsEnvironment);
    roots.setWorkingDirectory(root);
    roots.start(inst() + "/update", QStringList());
    ASSERT_TRUE(roots.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return silent.hasPendingConnections(); }, std::chrono::seconds(60)));
    ASSERT_EQ(::kill(static_cast<pid_t>(roots.processId()), SIGKILL), 0);
    ASSERT_TRUE(roots.waitForFinished(10000));
    const QString record = inst() + "/update.ini";
    ASSERT_EQ(QFileInfo(record).ownerId(), OtherUser::kId);
    ASSERT_EQ(fileMode(record), 0644);
    ASSERT_TRUE(QSettings(record, QSettings::IniFormat).contains("current/dir"));

    auto owners = OtherUser::start({inst() + "/update"}, m_sandbox.environment(), root);
    ASSERT_TRUE(owners->waitForFinished(60000));
    EXPECT_EQ(owners->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(owners->exitCode(), 0);
    const QList<Box> boxes = m_sandbox.boxes();
    EXPECT_TRUE(boxes.isEmpty()) << boxes.value(0).text.toStdString();
    ASSERT_NO_FATAL_FAILURE(waitForTheClientAndTheEnd());
    expectV2Installed();
    EXPECT_EQ(QFileInfo(record).ownerId(), OtherUser::kId);
    EXPECT_EQ(fileMode(record), 0644);
    const QSettings settings(record, QSettings::IniFormat);
    EXPECT_FALSE(settings.contains("current/dir"));
    EXPECT_EQ(settings.value("update/streams").toString(), "3");
    EXPECT_FALSE(QFileInfo::exists(inst() + "/update.lock"));
}

// A second install of the same user, with the same temporary directory, whose record names a
// session that is gone (a temporary directory's cleaner took it) and whose name a live run of
// the first install now works in. The second install's run neither continues in nor removes
// that session, whatever version its record names: it runs in a session of its own, and both
// installs end updated. The first install's client phase is held in its pre-install command,
// whose output goes to a FIFO that no one reads yet (the second's then waits there too).
class RecordOfAnotherInstallsLiveSession : public FileRoad,
                                           public ::testing::WithParamInterface<int> {};

TEST_P(RecordOfAnotherInstallsLiveSession, IsDroppedAndTheSessionLeft) {
    const QString second = m_sandbox.root() + "/second";
    ASSERT_TRUE(runProgram("cp", {"-a", inst(), second}));
    ASSERT_NO_FATAL_FAILURE(runToTheHeldPreInstallCommand());
    const TreeSnapshot live = snapshotTree(session());
    ASSERT_TRUE(live.contains("update.ini") && live.contains("update"));

    ASSERT_TRUE(writeFile(second + "/update.ini",
                          QString("[update]\nstreams=3\n[current]\nversion=%1\ndir=%2\n"
                                  "hw3dir=%3\ntype=update_linux_amd64\n")
                              .arg(GetParam())
                              .arg(session(), second)
                              .toUtf8()));
    auto secondRun = startUpdaterIn(second);
    ASSERT_TRUE(secondRun->waitForFinished(60000));
    EXPECT_EQ(secondRun->exitCode(), 0);
    EXPECT_EQ(snapshotTree(session()), live);
    const QString ownSession = m_sandbox.tmp() + "/hollerwire_temp_1";
    const QString log = m_sandbox.logLines().join('\n');
    EXPECT_TRUE(log.contains("record dropped: \"" + session() + "\"")) << log.toStdString();
    EXPECT_TRUE(log.contains("startClientUpdater \"" + ownSession + "\"")) << log.toStdString();
    EXPECT_EQ(log.count("startClientUpdater \"" + session() + "\""), 1) << log.toStdString();

    // A reader lets both pre-install commands' output through; both runs then complete.
    const FileDescriptor reader(
        ::open(QFile::encodeName(out("pre")).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0);
    ASSERT_TRUE(waitForNoProcesses(std::chrono::seconds(90)));
    expectV2Installed();
    expectV2InstalledIn(second);
    EXPECT_FALSE(QFileInfo::exists(session()));
    EXPECT_FALSE(QFileInfo::exists(ownSession));
}

INSTANTIATE_TEST_SUITE_P(RecordedVersion, RecordOfAnotherInstallsLiveSession,
                         ::testing::Values(2, 5), [](const auto& info) {
                             return info.param == 2 ? std::string("Same") : std::string("Another");
                         });

// A copy of an install made while its record named an interrupted session (cp -a) records the
// original's session: a run from the copy leaves it, in a session of its own, and the
// original's run then continues it.
TEST_F(FileRoad, CopiedInstallDoesNotContinueTheOriginalsSession) {
    ASSERT_TRUE(QDir().mkdir(session()));
    ASSERT_TRUE(
        QFile::setPermissions(session(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString record = QString("[current]\nversion=2\ndir=%1\nhw3dir=%2\ntype=%3\n");
    ASSERT_TRUE(writeFile(session() + "/update.ini",
                          record.arg(session(), inst(), "client_linux_amd64").toUtf8()));
    ASSERT_TRUE(writeFile(
        inst() + "/update.ini",
        "[update]\nstreams=3\n" + record.arg(session(), inst(), "update_linux_amd64").toUtf8()));
    const QString copy = m_sandbox.root() + "/copy";
    ASSERT_TRUE(runProgram("cp", {"-a", inst(), copy}));
    const TreeSnapshot interrupted = snapshotTree(session());

    auto fromCopy = startUpdaterIn(copy);
    ASSERT_TRUE(fromCopy->waitForFinished(60000));
    EXPECT_EQ(fromCopy->exitCode(), 0);
    ASSERT_NO_FATAL_FAILURE(waitForTheClientAndTheEnd());
    expectV2InstalledIn(copy);
    EXPECT_EQ(snapshotTree(session()), interrupted);
    QString log = m_sandbox.logLines().join('\n');
    EXPECT_TRUE(log.contains("record dropped: \"" + session() + "\"")) << log.toStdString();
    EXPECT_FALSE(log.contains("startClientUpdater \"" + session() + "\"")) << log.toStdString();

    QFile::remove(out("client-started"));
    ASSERT_NO_FATAL_FAILURE(runBothPhases());
    expectV2Installed();
    log = m_sandbox.logLines().join('\n');
    EXPECT_EQ(log.count("startClientUpdater \"" + session() + "\""), 1) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(session()));
}

// A client phase killed with SIGKILL while its pre-install command runs, and then new runs of
// the install: no command of a new run starts before what is left of the killed run's command
// has ended. The command appends "start" and, from a child of its own that waits at a FIFO
// gate, "end" to an event file; a run that cannot start its command ends as a second run does.
TEST_F(FileRoad, KilledRunsInstallCommandEndsBeforeANextRunStartsOne) {
    const int version = 60;
    const QString files = s_release->root + "/files";
    const QString served = copyOfVersion2(version);
    ASSERT_FALSE(served.isEmpty());
    VersionFolder v(files, version);
    const QByteArray command =
        "#!/bin/sh\nR=$(dirname \"$TMPDIR\")\necho \"start $$\" >> \"$R/out/events\"\n"
        "sh -c 'cat \"$1/out/gate\" > /dev/null; echo \"end $2\" >> \"$1/out/events\"' "
        "sh \"$R\" $$\n";
    QStringList lines =
        QString::fromUtf8(readFile(served + "/.unpacked/hw3_client_linux_amd64.ini")).split('\n');
    // The file's line in [client]; [preinstall] names it again further down.
    const int file = lines.indexOf(QRegularExpression("^pre\\.sh=.*::.*"));
    ASSERT_GE(file, 0);
    lines[file] = "pre.sh=" + v.put("client", "pre.sh", command);
    ASSERT_TRUE(v.publishDescription("hw3_client_linux_amd64.ini", lines.join('\n').toUtf8()));
    writeChannel(version);
    const QString gate = out("gate");
    ASSERT_EQ(::mkfifo(QFile::encodeName(gate).constData(), 0600), 0);
    // Opens the gate for whatever waits at it, also when the test ends early.
    const auto openGate = [&] {
        const FileDescriptor writer(
            ::open(QFile::encodeName(gate).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    };
    const std::shared_ptr<void> openAtEnd(nullptr, [&](void*) { openGate(); });
    // The events so far, without the process numbers: "start end ...".
    const auto events = [&] {
        QStringList words;
        for (const QString& line : QString::fromUtf8(readFile(out("events"))).split('\n'))
            if (!line.isEmpty()) words << line.section(' ', 0, 0);
        return words.join(' ').toStdString();
    };

    const auto phase1 = m_sandbox.run({}, std::chrono::seconds(60));
    ASSERT_TRUE(phase1.exited);
    EXPECT_EQ(phase1.exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return events() == "start"; }, std::chrono::seconds(60)))
        << m_sandbox.logLines().join('\n').toStdString();
    int clientPhase = 0;
    for (const int pid : processesUnderRoot())
        if (QFileInfo("/proc/" + QString::number(pid) + "/exe").symLinkTarget() ==
            session() + "/update")
            clientPhase = pid;
    ASSERT_GT(clientPhase, 0);
    ASSERT_EQ(::kill(clientPhase, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return !QFileInfo::exists("/proc/" + QString::number(clientPhase)); },
                        std::chrono::seconds(30)));

    // What is left of the command still runs: the next run ends at once and changes nothing.
    const TreeSnapshot before = snapshotTree(inst());
    const auto whileLeft = m_sandbox.run({}, std::chrono::seconds(60));
    ASSERT_TRUE(whileLeft.exited);
    EXPECT_EQ(whileLeft.exitCode, 0);
    const QString nextSession = m_sandbox.tmp() + "/hollerwire_temp_1";
    EXPECT_FALSE(QFileInfo::exists(nextSession));
    EXPECT_EQ(snapshotTree(inst()), before);
    // A run that went on starts its own command while the killed run's is still there.
    if (QFileInfo::exists(nextSession))
        waitFor([&] { return events() != "start"; }, std::chrono::seconds(60));
    EXPECT_EQ(events(), "start");

    openGate();
    ASSERT_TRUE(waitFor([&] { return events() != "start"; }, std::chrono::seconds(30)));
    // Once it has ended, a run goes through, its command passing the gate at once.
    ASSERT_TRUE(QFile::remove(gate) && writeFile(gate, ""));
    ASSERT_NO_FATAL_FAILURE(runBothPhases());
    EXPECT_EQ(events(), "start end start end");
}

class FileRoadWithFailingDownload : public FileRoad {
protected:
    QByteArray faults() const override {
        return R"({"client/update\\._lzma2_$": {"statuses": [500, 500, 500, 500, 500]}})";
    }
};

TEST_F(FileRoadWithFailingDownload, RerunReusesTheVerifiedFiles) {
    runFailingClientPhase(2);
    EXPECT_FALSE(QFileInfo::exists(session() + "/update._lzma2_"));
    QStringList kept;
    for (const char* name :
         {"hw3client_linux_amd64._lzma2_", "lib/libfoo.so.5.gz", "libbar.so.4.v1_patch_",
          "newdir/sub/new.txt", "plain.cfg", "pre.sh", "post.sh"})
        if (QFileInfo::exists(session() + "/" + name)) kept << QString(name);
    EXPECT_FALSE(kept.isEmpty());

    const int firstRequests = requestedPaths().size();
    auto rerun = startClientPhase(2);
    ASSERT_TRUE(rerun->waitForFinished(60000));
    EXPECT_EQ(rerun->exitCode(), 0);
    expectV2Installed();
    const QStringList again = requestedPaths().mid(firstRequests);
    EXPECT_TRUE(again.contains("/files/2/client/update._lzma2_"));
    EXPECT_FALSE(again.contains("/files/2/hw3_client_linux_amd64.ini._lzma2_"));
    EXPECT_FALSE(again.contains("/files/2/hw3_client_linux_amd64.ini.sig"));
    for (const QString& name : kept)
        EXPECT_FALSE(again.contains("/files/2/client/" + name)) << name.toStdString();
}

class FileRoadWithEndlessDownload : public FileRoad {
protected:
    QByteArray faults() const override { return R"({"client/plain\\.cfg$": {"endless": true}})"; }
};

TEST_F(FileRoadWithEndlessDownload, MoreThanThePlannedSizeFailsTheRun) {
    runFailingClientPhase(2);
    const QString log = m_sandbox.logLines().join('\n');
    EXPECT_TRUE(log.contains("client/plain.cfg is larger than 4 bytes")) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(session() + "/plain.cfg"));
    EXPECT_FALSE(QFileInfo::exists(out("pre")));  // nothing ran after the downloads
    // Fetched once and given up on by the updater, not ended by the stand-in's own limit.
    QList<QJsonObject> endless;
    ASSERT_TRUE(waitFor([&] {
        endless.clear();
        for (const QJsonObject& request : m_service->requests())
            if (request["path"] == "/files/2/client/plain.cfg") endless << request;
        return endless.size() == 1 && endless.first().contains("ended");
    }));
    EXPECT_EQ(endless.first()["ended"].toString(), "client");
}

}  // namespace
