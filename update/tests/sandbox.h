// Process-level test helpers: a private copy of the updater with its own temporary, home and
// configuration directories, and the update service stand-in on an ephemeral port.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

namespace testsupport {

struct Box {
    QString icon, title, text;
};

struct RunResult {
    bool exited = false;  // false: still running at the deadline (then killed)
    int exitCode = -1;
    QByteArray standardError;
};

class UpdaterSandbox {
public:
    UpdaterSandbox();

    QString root() const { return m_root.path(); }
    QString tmp() const { return root() + "/tmp"; }
    QString home() const { return root() + "/home"; }
    QString configDir() const { return root() + "/cfg"; }
    QString appDir() const { return root() + "/app"; }
    QString updater() const { return appDir() + "/update"; }
    // The single-instance socket's path as the sandbox's updater computes it.
    QString socketPath() const;

    void setEnv(const QString& name, const QString& value) { m_env.insert(name, value); }
    QProcessEnvironment environment() const { return m_env; }
    // Creates the log marker in the sandbox's temporary directory.
    void enableLog();

    // Runs the updater to its end (killed at the deadline).
    RunResult run(const QStringList& args,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Starts the updater and leaves it running.
    std::unique_ptr<QProcess> start(const QStringList& args);

    QList<Box> boxes() const;
    bool waitForBox(const QString& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // All lines of all log files, in file-name order.
    QStringList logLines() const;
    QStringList logFiles() const;
    bool waitForLog(const QString& fragment,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    QTemporaryDir m_root;
    QProcessEnvironment m_env;
};

struct StandinOptions {
    QByteArray versions;  // body of GET /hw3-client-2; none when empty
    QString root;         // directory to serve
    QString faultPath;    // regex; all paths when empty
    QString status;       // e.g. "404,500"
    int delayMs = 0;
    bool stall = false;
    int truncate = -1;
    QByteArray faults;    // JSON fault scripts by path regex (see the stand-in)
    bool banner = false;  // also run the UDP banner service
    QString bannerReply;  // "{port}" stands for the HTTP port; no reply when empty
};

class UpdateServiceStandin {
public:
    explicit UpdateServiceStandin(const StandinOptions& options);
    ~UpdateServiceStandin();
    bool started() const { return m_port > 0; }
    int port() const { return m_port; }
    int bannerPort() const { return m_bannerPort; }
    QString host() const { return QString("127.0.0.1:%1").arg(m_port); }
    QList<QJsonObject> requests() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    int m_bannerPort = 0;
};

// A Versions message made by protoc from its text form.
QByteArray encodeVersions(const QByteArray& textFormat);

// A local port with nothing listening on it.
int closedPort();

}  // namespace testsupport
