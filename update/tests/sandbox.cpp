/*
 * Runs the updater as a separate process in its own directory tree, with a local Python process
 * standing in for the update service. UpdaterSandbox builds the tree and the environment, and
 * start() and run() launch the copied binary with them. Both sides report through files: boxes,
 * log lines, requests and the service's port are read back from disk, again on each call or poll.
 * encodeVersions() supplies the binary version data that the service can be given.
 */
#include "sandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTcpServer>
#include <QThread>

#include "testsupport.h"

namespace testsupport {

UpdaterSandbox::UpdaterSandbox() {
    for (const QString& dir : {tmp(), home(), configDir(), appDir(), root() + "/run"})
        QDir().mkpath(dir);
    // An XDG runtime directory has to be open to its owner alone, while mkpath leaves the mode to
    // the umask.
    QFile::setPermissions(root() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // QFile::copy carries the permissions over, so the copy stays executable. Its path also goes
    // into socketPath().
    QFile::copy(QStringLiteral(UPDATE_BINARY), updater());
    m_env.insert("PATH", qEnvironmentVariable("PATH"));
    m_env.insert("QT_QPA_PLATFORM", "offscreen");
    m_env.insert("TMPDIR", tmp());
    m_env.insert("HOME", home());
    m_env.insert("HW3_CONFIG_DIR", configDir());
    m_env.insert("XDG_RUNTIME_DIR", root() + "/run");
    m_env.insert("HW3_UPDATE_TEST_BOXES", root() + "/boxes.jsonl");
    // Nothing reaches the real hosts: an unanswered port unless a test points elsewhere.
    m_env.insert("HW3_UPDATE_VERSIONS_HOST", QString("127.0.0.1:%1").arg(closedPort()));
    m_env.insert("HW3_UPDATE_FILE_HOST", QString("127.0.0.1:%1").arg(closedPort()));
    m_env.insert("HW3_UPDATE_BANNER_HOST", "127.0.0.1");
}

// Only the updater path is lowercased, not the home directory appended to it. The checksum is
// printed in hex without leading zeros, so 0x00ab would end the name in "ab". A canonical path
// exists only for an existing file; without the updater in place the name would rest on home()
// alone.
QString UpdaterSandbox::socketPath() const {
    QString key = QFileInfo(updater()).canonicalFilePath().toLower() + home();
    key.remove('/').remove(':');
    const QByteArray bytes = key.toUtf8();
    const quint16 crc =
        qChecksum(bytes.constData(), static_cast<uint>(bytes.size()), Qt::ChecksumIso3309);
    return tmp() + "/HW3ClientUpdate" + QString::number(crc, 16);
}

void UpdaterSandbox::enableLog() {
    writeFile(tmp() + "/hw3_update_log", {});
}

// The process is returned whether or not it came up within 5 seconds. The caller owns it, and
// destroying it while it runs kills it.
std::unique_ptr<QProcess> UpdaterSandbox::start(const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_env);
    process->setWorkingDirectory(root());
    process->start(updater(), args);
    process->waitForStarted(5000);
    return process;
}

RunResult UpdaterSandbox::run(const QStringList& args, std::chrono::milliseconds deadline) {
    auto process = start(args);
    RunResult result;
    result.exited = process->waitForFinished(static_cast<int>(deadline.count()));
    if (!result.exited) {
        process->kill();
        process->waitForFinished(5000);
    }
    // A killed or crashed process has no exit code of its own and gets -1. The exited flag tells
    // the two apart: it is false after the deadline and true after a crash.
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    result.standardError = process->readAllStandardError();
    return result;
}

QList<Box> UpdaterSandbox::boxes() const {
    QList<Box> out;
    for (const QByteArray& line : readFile(root() + "/boxes.jsonl").split('\n')) {
        // The newline after the last box leaves an empty piece at the end of the split.
        if (line.isEmpty()) continue;
        const QJsonObject box = QJsonDocument::fromJson(line).object();
        out.append({box["icon"].toString(), box["title"].toString(), box["text"].toString()});
    }
    return out;
}

// The text has to equal the whole box text, whereas waitForLog() accepts a fragment. Boxes from
// before the call count too, because the whole file is searched.
bool UpdaterSandbox::waitForBox(const QString& text, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            for (const Box& box : boxes())
                if (box.text == text) return true;
            return false;
        },
        timeout);
}

QStringList UpdaterSandbox::logFiles() const {
    QDir dir(tmp() + "/hollerwire_update_log");
    QStringList files;
    // Sorting by name fixes the order in which logLines() joins the files. A directory that does
    // not exist gives an empty list.
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) files << dir.filePath(name);
    return files;
}

QStringList UpdaterSandbox::logLines() const {
    QStringList lines;
    for (const QString& file : logFiles()) {
        for (const QByteArray& line : readFile(file).split('\n'))
            if (!line.isEmpty()) lines << QString::fromLocal8Bit(line);
    }
    return lines;
}

bool UpdaterSandbox::waitForLog(const QString& fragment, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            for (const QString& line : logLines())
                if (line.contains(fragment)) return true;
            return false;
        },
        timeout);
}

// A failed start only logs a warning and the constructor still returns, so callers check started()
// before using the port.
UpdateServiceStandin::UpdateServiceStandin(const StandinOptions& options) {
    // Port 0 leaves the choice of a free port to the system, and the port file brings the chosen
    // number back.
    QStringList args{QStringLiteral(STANDIN_UPDATESERVICE),
                     "--port",
                     "0",
                     "--port-file",
                     m_dir.filePath("port"),
                     "--log",
                     m_dir.filePath("requests.jsonl")};
    if (!options.versions.isEmpty()) {
        writeFile(m_dir.filePath("versions.bin"), options.versions);
        args << "--versions" << m_dir.filePath("versions.bin");
    }
    if (!options.root.isEmpty()) args << "--root" << options.root;
    if (!options.faultPath.isEmpty()) args << "--fault-path" << options.faultPath;
    if (!options.status.isEmpty()) args << "--status" << options.status;
    if (options.delayMs > 0) args << "--delay-ms" << QString::number(options.delayMs);
    if (options.stall) args << "--stall";
    // Zero is a real value here and is passed on, so a negative number means no truncation. For
    // delayMs, zero already means none.
    if (options.truncate >= 0) args << "--truncate" << QString::number(options.truncate);
    if (!options.faults.isEmpty()) {
        writeFile(m_dir.filePath("faults.json"), options.faults);
        args << "--faults" << m_dir.filePath("faults.json");
    }
    if (options.banner) args << "--banner-port-file" << m_dir.filePath("banner-port");
    if (!options.bannerReply.isEmpty()) args << "--banner-reply" << options.bannerReply;
    m_process.start("python3", args);
    // Generous limits: on a loaded machine the interpreter can take half a minute and more to
    // come up (seen at a load of 50 on 8 cores); the wait ends as soon as it is up.
    if (!m_process.waitForStarted(120000)) {
        qWarning("update service stand-in did not start: %s", qPrintable(m_process.errorString()));
        return;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 120000 && m_process.state() == QProcess::Running) {
        const QByteArray port = readFile(m_dir.filePath("port"));
        // A missing or still empty file means the service is not ready yet, so the loop polls
        // again.
        if (!port.isEmpty()) {
            m_port = port.toInt();
            // The banner port is read once, without waiting, so its file has to be written before
            // the main port file.
            if (options.banner) m_bannerPort = readFile(m_dir.filePath("banner-port")).toInt();
            return;
        }
        QThread::msleep(10);
        m_process.waitForFinished(0);  // notices an early exit
    }
    // Reached when the process ended early or the two minutes ran out; its error output usually
    // tells which.
    qWarning("update service stand-in gave no port: %s",
             m_process.readAllStandardError().constData());
}

UpdateServiceStandin::~UpdateServiceStandin() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QList<QJsonObject> UpdateServiceStandin::requests() const {
    QList<QJsonObject> out;
    for (const QByteArray& line : readFile(m_dir.filePath("requests.jsonl")).split('\n'))
        if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
}

// Text that protoc rejects yields an empty result, which looks the same as the encoding of an
// empty message.
QByteArray encodeVersions(const QByteArray& textFormat) {
    QProcess protoc;
    protoc.start(QStringLiteral(PROTOC_EXECUTABLE),
                 {"--encode=com.hollerwire.update.Versions", "-I", QStringLiteral(UPDATE_PROTO_DIR),
                  "UpdateMessage.proto"});
    protoc.waitForStarted(5000);
    protoc.write(textFormat);
    // protoc reads its input to the end, so without this close it would keep waiting until the 10
    // second limit below.
    protoc.closeWriteChannel();
    protoc.waitForFinished(10000);
    return protoc.readAllStandardOutput();
}

// The number is known to be free only at the time of the call; nothing reserves it afterwards.
int closedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();  // closed again when server goes out of scope
}

}  // namespace testsupport
