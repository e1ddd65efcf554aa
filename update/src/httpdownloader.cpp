#include "httpdownloader.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "replybodylimit.h"

HTTPDownloader::HTTPDownloader(const QNetworkRequest& request, qint64 maxBytes, int deadlineMs)
    : QThread(nullptr), m_request(request), m_maxBytes(maxBytes), m_deadlineMs(deadlineMs) {
    // Deleted by the owning thread's loop once this thread has fully finished.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run() {
    QNetworkAccessManager manager;
    // The reply belongs to this thread, so it is read here; only the finished bytes cross
    // to the receiver's thread, by a queued signal.
    connect(&manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished,
            Qt::DirectConnection);
    m_limit = new ReplyBodyLimit(manager.get(m_request), m_maxBytes, m_deadlineMs);
    exec();
}

void HTTPDownloader::on_downloadFinished(QNetworkReply* reply) {
    QByteArray data;
    if (m_limit != nullptr && m_limit->parent() == reply) {
        data = m_limit->takeBody();
        if (!m_limit->failure().isEmpty())
            qDebug() << "Versions request failed:" << m_limit->failure();
    }
    emit download_available(data);
    reply->deleteLater();
    quit();
}
