// One GET on a thread of its own with that thread's own network access manager.
// download_available carries the body, or nothing on any error (HTTP error statuses included).
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

class HTTPDownloader : public QThread {
    Q_OBJECT
public:
    explicit HTTPDownloader(const QNetworkRequest& request);

signals:
    void download_available(const QByteArray& data);

public slots:
    virtual void on_downloadFinished(QNetworkReply* reply);

protected:
    void run() override;

private:
    QNetworkRequest m_request;
};
