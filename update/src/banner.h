// Asks the banner service for a banner: one UDP datagram 01 01 to port 2009 of the banner
// host (its first IPv4 address), one resend after 5000 ms without reply, then silence. A
// reply "imageURL,clickURL" (Latin-1, at most 1024 bytes, exactly one comma) from the queried
// address and port is reported through bannerFound; everything else is only logged.
// GUI thread; created by the engine as its child and never reused.
#pragma once

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>

class QUdpSocket;

class Banner : public QObject {
    Q_OBJECT
public:
    explicit Banner(QObject* parent);
    void run();

    static const int kReplyTimeoutMs = 5000;
    static const int kMaxReply = 1024;

signals:
    void bannerFound(const QString& bannerUrl, const QString& clickUrl);

private slots:
    void onResolved(const QHostInfo& hostInfo);
    void onReadyRead();
    void onError(QAbstractSocket::SocketError socketError);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void sendRequest();

    QUdpSocket* m_socket;
    QBasicTimer m_timer;
    QHostAddress m_address;
    int m_tries = 0;
    quint16 m_port;
};
