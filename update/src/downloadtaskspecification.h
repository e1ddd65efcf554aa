// Fetches one file of version m_Version from the file server (Configuration::s_baseUrl) into
// a file, streaming the body as it arrives. A failed attempt (status other than 200, network
// error, read or write error, stall) removes the partial file and starts again from byte 0,
// five attempts in all; then "Unable to download %1" and the task fails without a file.
// A download never takes more than its bound: its planned size when one is known, else
// kMaxUnknownSize (the product description and its signature, which are later read whole into
// memory). A Content-Length or a body past a planned size is wrong content, like a digest
// mismatch: the file is removed and the task fails at once. Past kMaxUnknownSize the attempt
// fails and is restarted like any other. The body is asked for unencoded (identityRequest), so
// the bound counts the bytes held, whatever encoding a server sends.
// GUI thread only; the network access manager is shared and not owned.
#pragma once

#include <QFile>
#include <QString>

#include "taskspecification.h"

class QNetworkAccessManager;
class QNetworkReply;

class DownloadTaskSpecification : public TaskSpecification {
    Q_OBJECT
public:
    // expectedSize -1: not known; a known size is never replaced by the server's.
    DownloadTaskSpecification(QNetworkAccessManager* manager, const QString& path, int version,
                              const QString& filePath, qint64 expectedSize, QObject* parent,
                              qreal weight);
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    // One poll of the engine's once-a-second timer; also drives the stall detection.
    void getDownloadStats(qint64* received, qint64* total, qint64* sinceLastPoll,
                          bool* active) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification* other) override;
    virtual void downloadFinished();

    // Polls without data, once the headers arrived, after which a transfer counts as stalled;
    // polls without headers after which the request counts as unanswered.
    static const int kStallPolls = 15;
    static const int kHeaderPolls = 60;
    static constexpr qint64 kMaxUnknownSize = 16 * 1024 * 1024;

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

private:
    void startDownload();
    bool restartOrFail(const QString& reason);
    // Ends the transfer for good: the partial file is removed and the task fails.
    void failTransfer(const QString& reason);
    void resetTransfer();
    bool writeAvailableData();
    // True while `bytes` stay within the bound; otherwise ends the attempt (see above).
    bool withinBound(qint64 bytes);

    QNetworkAccessManager* m_Manager;
    QNetworkReply* m_Reply = nullptr;
    int m_StallPolls = 0;
    bool m_HeadersSeen = false;
    QString m_Path;
    int m_Version;
    QFile m_File;
    int m_Attempts = 0;
    qint64 m_LastPolled = 0;
    qint64 m_Total;
    qint64 m_ExpectedSize;
    qint64 m_Received = 0;
};
