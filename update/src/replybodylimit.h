// Holds one network reply whose body is read into memory to a size cap and a total deadline.
// A Content-Length above the cap, a body that grows past it, or a reply still running at the
// deadline aborts the reply, which then finishes with OperationCanceledError; nothing beyond
// the cap is ever kept. The body is collected as it arrives.
//
// Lives in the reply's thread as the reply's child (it goes with the reply); create it right
// after the request was sent, before control returns to the event loop. Not thread-safe.
#pragma once

#include <QBasicTimer>
#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkReply;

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
