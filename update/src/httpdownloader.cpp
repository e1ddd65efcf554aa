#include "httpdownloader.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>

HTTPDownloader::HTTPDownloader(const QNetworkRequest& request)
    : QThread(nullptr), m_request(request) {
    // Deleted by the owning thread's loop once this thread has fully finished.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run() {
    QNetworkAccessManager manager;
    // The reply belongs to this thread, so it is read here; only the finished bytes cross
    // to the receiver's thread, by a queued signal.
    connect(&manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished,
            Qt::DirectConnection);
    manager.get(m_request);
    exec();
}

void HTTPDownloader::on_downloadFinished(QNetworkReply* reply) {
    QByteArray data;
    if (reply->error() == QNetworkReply::NoError)
        data = reply->readAll();
    else
        qDebug() << "Versions request failed:" << reply->errorString();
    emit download_available(data);
    reply->deleteLater();
    quit();
}
