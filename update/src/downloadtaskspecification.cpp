/*
 * Streams one HTTP reply into a file and restarts or ends the task when something goes wrong.
 * execute opens the file and sends the request; the reply's signals then drive the status check,
 * the write loop and completion, while getDownloadStats counts polls to detect a stall. Trouble
 * during a transfer goes to restartOrFail, or straight to failTransfer for a body past its planned
 * size, and both tear down through resetTransfer. A restart can replace m_Reply inside a call, so
 * callers return at once after it.
 */
#include "downloadtaskspecification.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "configuration.h"
#include "replybodylimit.h"

namespace {
const int kMaxRestarts = 4;
const qint64 kChunk = 4096;
// Flow control: the network thread reads no further ahead than this. Without it, the thread
// keeps reading a fast body after an abort, and every other transfer waits behind it.
const qint64 kReadBufferSize = 1024 * 1024;
}  // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* manager,
                                                     const QString& path, int version,
                                                     const QString& filePath, qint64 expectedSize,
                                                     QObject* parent, qreal weight)
    : TaskSpecification(parent, weight),
      m_Manager(manager),
      m_Path(path),
      m_Version(version),
      m_File(filePath),
      m_Total(expectedSize),
      m_ExpectedSize(expectedSize) {}

DownloadTaskSpecification::~DownloadTaskSpecification() {
    if (m_Reply != nullptr) {
        disconnect(m_Reply, nullptr, this, nullptr);
        m_Reply->deleteLater();
    }
}

void DownloadTaskSpecification::execute() {
    qDebug() << "Downloading" << m_Path;
    emit message(QStringLiteral("Downloading %1").arg(m_Path));
    setState(TASK_RUNNING);
    startDownload();
}

void DownloadTaskSpecification::startDownload() {
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit error(QStringLiteral("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }
    const QUrl url(Configuration::s_baseUrl + QString::number(m_Version) + "/" + m_Path,
                   QUrl::TolerantMode);
    qDebug() << "Requesting download of" << url;
    QNetworkRequest request = identityRequest(url);
    // With redirects left unfollowed, a 3xx answer reaches onMetaDataChanged as a status other
    // than 200 and ends the attempt.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    m_Reply = m_Manager->get(request);
    if (m_Reply == nullptr) {
        m_File.close();
        m_File.remove();
        emit error(QStringLiteral("Download failed to initialize"));
        setFailed();
        return;
    }
    // No signal is connected yet, so a reply that has already ended is dealt with directly. The
    // nested startDownload calls this can cause are limited by m_Attempts.
    if (!m_Reply->isRunning()) {
        restartOrFail(m_Reply->errorString());
        return;
    }
    m_Reply->setReadBufferSize(kReadBufferSize);
    connect(m_Reply, &QNetworkReply::downloadProgress, this,
            &DownloadTaskSpecification::onDownloadProgress);
    connect(m_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(m_Reply, &QNetworkReply::finished, this,
            &DownloadTaskSpecification::onDownloadFinished);
    connect(m_Reply, &QNetworkReply::metaDataChanged, this,
            &DownloadTaskSpecification::onMetaDataChanged);
}

void DownloadTaskSpecification::onMetaDataChanged() {
    if (m_Reply == nullptr) return;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return;
    m_HeadersSeen = true;
    // Polls spent waiting for headers must not count against the shorter limit that applies from
    // here: 20 of them would already exceed kStallPolls.
    m_StallPolls = 0;
    bool ok = false;
    const int code = status.toInt(&ok);
    if (!ok || code != 200) {
        restartOrFail(QStringLiteral("%1 returned %2").arg(m_Path).arg(ok ? code : 0));
        return;
    }
    const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) withinBound(length.toLongLong());
}

// A planned size of 1000 lets 1000 bytes pass and fails the task at 1001. A planned size of 0 is a
// bound as well; only a negative one selects kMaxUnknownSize.
bool DownloadTaskSpecification::withinBound(qint64 bytes) {
    const bool planned = m_ExpectedSize >= 0;
    const qint64 bound = planned ? m_ExpectedSize : kMaxUnknownSize;
    if (bytes <= bound) return true;
    const QString reason = QStringLiteral("%1 is larger than %2 bytes").arg(m_Path).arg(bound);
    if (planned)
        failTransfer(reason);
    else
        restartOrFail(reason);
    return false;
}

void DownloadTaskSpecification::onDownloadProgress(qint64, qint64 bytesTotal) {
    if (bytesTotal > 0 && m_Total == -1) m_Total = bytesTotal;
}

void DownloadTaskSpecification::onReadyRead() {
    writeAvailableData();
}

// Drains what the reply holds. False means the attempt has ended, and m_Reply may by then be null
// or belong to a new request.
bool DownloadTaskSpecification::writeAvailableData() {
    if (m_Reply == nullptr) return true;
    char buffer[kChunk];
    while (m_Reply != nullptr) {
        m_StallPolls = 0;
        const qint64 available = m_Reply->bytesAvailable();
        if (available <= 0) return true;
        const qint64 read = m_Reply->read(buffer, qMin(available, kChunk));
        if (read == 0) return true;
        if (read < 0) {
            restartOrFail(m_Reply->errorString());
            return false;
        }
        // Checked before writing, so the file never grows past the bound. With 5000 planned and
        // 4096 received, a chunk of 905 makes 5001 and is not written.
        if (!withinBound(m_Received + read)) return false;
        const qint64 written = m_File.write(buffer, read);
        if (written < 0) {
            restartOrFail(m_File.errorString());
            return false;
        }
        if (written != read) {
            restartOrFail(
                QStringLiteral("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                    .arg(m_File.fileName())
                    .arg(read)
                    .arg(written));
            return false;
        }
        m_Received += written;
        // An unknown or zero total leaves progress alone and avoids a division by zero; the cap
        // covers a server total that turns out too small.
        if (m_Total > 0) setProgress(qMin(1.0, static_cast<double>(m_Received) / m_Total));
    }
    return true;
}

void DownloadTaskSpecification::onDownloadFinished() {
    if (m_Reply == nullptr) return;
    if (m_Reply->error() != QNetworkReply::NoError) {
        if (m_Reply->error() == QNetworkReply::AuthenticationRequiredError) m_Reply->close();
        restartOrFail(m_Reply->errorString());
        return;
    }
    // Bytes may still wait in the reply when it finishes, and closing it would discard them.
    if (!writeAvailableData()) return;
    m_Reply->close();
    disconnect(m_Reply, nullptr, this, nullptr);
    m_Reply->deleteLater();
    m_Reply = nullptr;
    // QFile buffers writes and its close returns nothing, so a failure to write the last bytes has
    // to be caught here.
    if (!m_File.flush()) {
        restartOrFail(m_File.errorString());
        return;
    }
    m_File.close();
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished() {
    qDebug() << "Download finished:" << m_Path << m_File.fileName() << m_File.isOpen()
             << m_File.exists();
    emit message(QStringLiteral("Downloading %1 finished").arg(m_Path));
    setFinished();
}

bool DownloadTaskSpecification::restartOrFail(const QString& reason) {
    // The old count decides: 0 to 3 restart and 4 fails, which gives five attempts.
    const int earlier = m_Attempts++;
    if (earlier >= kMaxRestarts) {
        failTransfer(reason);
        return false;
    }
    resetTransfer();
    emit message(reason);
    startDownload();
    return true;
}

void DownloadTaskSpecification::failTransfer(const QString& reason) {
    qDebug() << "Download failed:" << reason;
    resetTransfer();
    emit message(reason);
    emit message(QStringLiteral("Unable to download %1").arg(m_Path));
    m_File.remove();
    setFailed();
}

void DownloadTaskSpecification::resetTransfer() {
    if (m_Reply != nullptr) {
        // abort emits finished, which would re-enter onDownloadFinished and use up another attempt
        // if it were still connected.
        disconnect(m_Reply, nullptr, this, nullptr);
        m_Reply->abort();
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    m_StallPolls = 0;
    m_HeadersSeen = false;
    // A completed download has closed its file, so a later reset leaves that file on disk.
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
    m_LastPolled = 0;
    m_Total = m_ExpectedSize;
    m_Received = 0;
    setProgress(0);
}

void DownloadTaskSpecification::reset() {
    resetTransfer();
    m_Attempts = 0;
    TaskSpecification::reset();
}

// active is only ever set to true here, so the caller has to preset it to false.
void DownloadTaskSpecification::getDownloadStats(qint64* received, qint64* total,
                                                 qint64* sinceLastPoll, bool* active) {
    *received = m_Received;
    *total = qMax<qint64>(m_Total, 0);
    *sinceLastPoll = m_Received - m_LastPolled;
    m_LastPolled = m_Received;
    if (state() != TASK_RUNNING || m_Reply == nullptr) return;
    // The value before the increment is compared, so after the headers the 16th poll in a row
    // without data restarts the transfer, and before them the 61st.
    const int polls = m_StallPolls++;
    // Before the headers a server may take its time; once they arrived, data must keep coming.
    if (m_HeadersSeen ? polls >= kStallPolls : polls >= kHeaderPolls) {
        restartOrFail(QStringLiteral("file %1 timed out").arg(m_Path));
        return;
    }
    *active = true;
}

void DownloadTaskSpecification::cancel() {
    TaskSpecification::cancel();
    if (state() != TASK_RUNNING) return;
    resetTransfer();
    setState(TASK_CANCELED);
    setCanceled();
}

// Ends this task as failed, not canceled; the message and the teardown apply only while a reply
// exists.
void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification*) {
    if (m_Reply != nullptr) {
        emit message(QStringLiteral("Abort downloading %1").arg(m_Path));
        resetTransfer();
    }
    setFailed();
}
