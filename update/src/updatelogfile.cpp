/*
 * Writes Qt messages as timestamped lines to one log file per run, when a marker file asks for
 * logging. The first call of instance() builds the sink, which reads the marker, checks the
 * directory and opens the file. updateMessageHandler turns each message's type into a level text
 * and hands both to write(), while protobuf messages are re-emitted as Qt messages and so take the
 * same path. The handler itself does not bring the sink to life: it drops messages while the
 * enabled flag is false, so instance() has to be called once before lines can be kept.
 */
#include "updatelogfile.h"

#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>

#include "owndirectory.h"

namespace {

const char* const s_timestampFormat = "yyyy-MM-dd hh:mm:ss:zzz";

// The log directory is created private to us; one that exists must be a real directory owned
// by us, so that no other user can plant or read our logs.
bool ensurePrivateDirectory(const QByteArray& path) {
    // EEXIST is no failure, since an earlier run may have made the directory; its owner and mode
    // are then judged by the check below.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    return owndirectory::isPrivate(path);
}

// Opens a new file without following links and without touching an existing log of another
// run that started in the same second.
int openNewLogFile(const QString& directory, const QString& stem, QString* chosen) {
    // Tries stem.log, then stem_1.log up to stem_99.log; with all 100 names taken the run goes on
    // without a log file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name =
            attempt == 0 ? stem + ".log" : stem + "_" + QString::number(attempt) + ".log";
        const QString path = directory + name;
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *chosen = path;
            return fd;
        }
        // Only a taken name is worth another try; a missing permission or a full disk would fail
        // for the next name too.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

// Stays true when the marker exists but no file could be opened; write() then drops the lines
// because file is null.
bool UpdateLogFile::s_loggingEnabled = false;

UpdateLogFile* UpdateLogFile::instance() {
    static UpdateLogFile* const sink = new UpdateLogFile();
    return sink;
}

UpdateLogFile::UpdateLogFile() {
    const QString temp = QDir::tempPath();
    s_loggingEnabled = QFileInfo::exists(temp + "/hw3_update_log");
    if (!s_loggingEnabled) return;

    const QString directory = QDir::toNativeSeparators(temp + "/hollerwire_update_log/");
    // Checked without the trailing separator, which would make lstat follow a link.
    if (!ensurePrivateDirectory(QFile::encodeName(temp + "/hollerwire_update_log"))) return;
    // A start at 09:05:07 gives a stem ending in "__09_05_07", without colons.
    const QString stem =
        "update__" +
        QDateTime::currentDateTime().toString(Qt::ISODate).replace(':', '_').replace('T', "__");
    QString path;
    const int fd = openNewLogFile(directory, stem, &path);
    if (fd < 0) return;
    file = new QFile(path);
    // AutoCloseHandle passes the descriptor to the QFile only when open succeeds, so the failure
    // branch closes it itself.
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        delete file;
        file = nullptr;
        return;
    }
    stream.setDevice(file);
    m_path = path;
}

void UpdateLogFile::write(const char* level, const QString& message) {
    // The lock also covers the null check, so close() on another thread cannot delete the file
    // between check and write.
    QMutexLocker locker(&m_lock);
    if (file == nullptr) return;
    stream << QDateTime::currentDateTime().toString(s_timestampFormat) << level
           << QString::fromLocal8Bit(message.toLocal8Bit()) << '\n';
    stream.flush();
}

void UpdateLogFile::close() {
    QMutexLocker locker(&m_lock);
    if (file == nullptr) return;
    stream.flush();
    // The stream must let go of the file before it is deleted.
    stream.setDevice(nullptr);
    file->close();
    delete file;
    file = nullptr;
}

QString UpdateLogFile::path() const {
    return file == nullptr ? QString() : m_path;
}

void updateMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (!UpdateLogFile::loggingEnabled()) return;
    const char* level = nullptr;
    switch (type) {
        case QtDebugMsg:
            level = "\t|\tDebug\t|\t";
            break;
        case QtInfoMsg:
            level = "\t|\tInfo\t|\t";
            break;
        case QtWarningMsg:
            level = "\t|\tWarning\t|\t";
            break;
        case QtCriticalMsg:
            level = "\t|\tCritical\t|\t";
            break;
        case QtFatalMsg:
            level = "\t|\tFatal\t|\t";
            break;
    }
    if (level != nullptr) UpdateLogFile::instance()->write(level, text);
    if (type == QtFatalMsg) std::abort();
}

namespace {

void protobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
    const QString text = QStringLiteral("[libprotobuf %1:%2] %3")
                             .arg(QString::fromUtf8(filename))
                             .arg(line)
                             .arg(QString::fromStdString(message));
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            // Without noquote, QDebug would put the text in quotes and escape its special
            // characters.
            qInfo().noquote() << text;
            break;
        case google::protobuf::LOGLEVEL_WARNING:
            qWarning().noquote() << text;
            break;
        default:  // an error, or a fatal line after which the library ends the process itself
            qCritical().noquote() << text;
            break;
    }
}

}  // namespace

void routeProtobufLogToUpdateLog() {
    google::protobuf::SetLogHandler(&protobufLogHandler);
}
