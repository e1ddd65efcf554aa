#include "replybodylimit.h"

#include <QNetworkReply>
#include <QTimerEvent>

QNetworkRequest identityRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

ReplyBodyLimit::ReplyBodyLimit(QNetworkReply* reply, qint64 maxBytes, int deadlineMs)
    : QObject(reply), m_reply(reply), m_maxBytes(maxBytes) {
    // Without a read buffer limit the network thread reads on as fast as data comes, so an
    // abort waits behind a fast endless body; with it, the thread waits for this side.
    reply->setReadBufferSize(maxBytes + 1);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyBodyLimit::checkLength);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyBodyLimit::collect);
    connect(reply, &QNetworkReply::finished, this, [this] { m_deadline.stop(); });
    if (reply->isRunning()) m_deadline.start(deadlineMs, this);
}

void ReplyBodyLimit::checkLength() {
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > m_maxBytes)
        refuse(QStringLiteral("reply announces %1 bytes, more than %2")
                   .arg(length.toLongLong())
                   .arg(m_maxBytes));
}

void ReplyBodyLimit::collect() {
    if (m_refused) return;
    // Never more than one byte past the cap is taken from the reply.
    const qint64 room = m_maxBytes - m_body.size() + 1;
    m_body += m_reply->read(room);
    if (m_body.size() > m_maxBytes) {
        m_body.clear();
        refuse(QStringLiteral("reply is larger than %1 bytes").arg(m_maxBytes));
    }
}

void ReplyBodyLimit::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_deadline.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_deadline.stop();
    if (m_reply->isRunning()) refuse(QStringLiteral("reply did not end in time"));
}

void ReplyBodyLimit::refuse(const QString& reason) {
    if (m_refused) return;
    m_refused = true;
    m_reason = reason;
    m_body.clear();
    m_deadline.stop();
    m_reply->abort();
}

QByteArray ReplyBodyLimit::takeBody() {
    collect();
    if (m_refused || m_reply->error() != QNetworkReply::NoError) return {};
    return std::move(m_body);
}

QString ReplyBodyLimit::failure() const {
    if (m_refused) return m_reason;
    return m_reply->error() == QNetworkReply::NoError ? QString() : m_reply->errorString();
}
