// Holds one network reply whose body is read into memory to a size cap and a total deadline.
// A Content-Length above the cap, a body that grows past it, or a reply still running at the
// deadline aborts the reply, which then finishes with OperationCanceledError; nothing beyond
// the cap is ever kept. The body is collected as it arrives.
//
// Lives in the reply's thread as the reply's child (it goes with the reply); create it right
// after the request was sent, before control returns to the event loop. Not thread-safe.
//
// A cap counts the bytes held only for a request made by identityRequest (below).
#pragma once

#include <QBasicTimer>
#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

class QNetworkReply;
class QUrl;

// A GET request for url whose reply body arrives as the server sends it, never inflated. Every
// request of the updater is made by it. Unless a request names an encoding, Qt asks for gzip
// and deflate and inflates such a reply on its network thread, a whole read at a time, before
// any cap on the body sees it: 1 MB can become 1 GiB in memory. Naming "identity" turns that
// off, also for a server that answers with a Content-Encoding anyway, so each cap on a body
// (this one, a download's planned size) holds for the bytes in memory.
QNetworkRequest identityRequest(const QUrl& url);

class ReplyBodyLimit : public QObject {
    Q_OBJECT
public:
    ReplyBodyLimit(QNetworkReply* reply, qint64 maxBytes, int deadlineMs);

    // Once the reply finished: its whole body when it arrived without error within both limits,
    // else an empty array (failure() says why).
    QByteArray takeBody();
    // True when a limit aborted the reply.
    bool refused() const { return m_refused; }
    // Why the body is not whole (a limit, or the reply's own error); empty while it is.
    QString failure() const;

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void checkLength();
    void collect();
    void refuse(const QString& reason);

    QNetworkReply* m_reply;
    const qint64 m_maxBytes;
    QByteArray m_body;
    QBasicTimer m_deadline;
    bool m_refused = false;
    QString m_reason;
};
