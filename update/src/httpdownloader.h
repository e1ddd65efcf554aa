// One GET on a thread of its own with that thread's own network access manager, read into
// memory up to a size cap and within a total deadline (see ReplyBodyLimit).
// download_available carries the body, or nothing on any error (HTTP error statuses, a body
// or Content-Length over the cap, the deadline passed). Make the request with identityRequest,
// or the cap counts inflated bytes only after Qt has inflated them.
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>

class QNetworkReply;
class ReplyBodyLimit;

class HTTPDownloader : public QThread {
    Q_OBJECT
public:
    HTTPDownloader(const QNetworkRequest& request, qint64 maxBytes, int deadlineMs);

signals:
    void download_available(const QByteArray& data);

public slots:
    virtual void on_downloadFinished(QNetworkReply* reply);

protected:
    void run() override;

private:
    QNetworkRequest m_request;
    const qint64 m_maxBytes;
    const int m_deadlineMs;
    QPointer<ReplyBodyLimit> m_limit;  // set and used on the downloader's thread only
};
