/*
 * Fetches a banner in steps driven by the event loop: run starts the host lookup, its result picks
 * the address, and sendRequest sends the datagram and starts the timer. From there either a reply,
 * a socket error or the second timeout ends the wait by stopping the timer. Failures are logged or
 * dropped without a signal, so a caller cannot wait for one.
 */
#include "banner.h"

#include <QDebug>
#include <QNetworkDatagram>
#include <QTimerEvent>
#include <QUdpSocket>

#include "buildsettings.h"

Banner::Banner(QObject* parent)
    : QObject(parent), m_socket(new QUdpSocket(this)), m_port(BuildSettings::bannerPort()) {
    qDebug() << "Creating Banner";
    // Binds to a port the system picks, so that the socket can receive before anything is sent.
    m_socket->bind();
    connect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &Banner::onError);
}

void Banner::run() {
    qDebug() << "Looking up banner server";
    QHostInfo::lookupHost(BuildSettings::bannerHost(), this, SLOT(onResolved(QHostInfo)));
}

void Banner::onResolved(const QHostInfo& hostInfo) {
    qDebug() << "Banner server lookup resolved, error =" << hostInfo.error();
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty()) return;
    // Cleared first so that a null address after the loop means that the host has no IPv4 address.
    m_address.clear();
    for (const QHostAddress& address : hostInfo.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_address = address;
            break;
        }
    }
    if (m_address.isNull()) return;
    sendRequest();
}

void Banner::sendRequest() {
    qDebug() << "Sending banner request to" << m_address;
    static const char request[2] = {0x01, 0x01};
    if (m_socket->writeDatagram(request, sizeof request, m_address, m_port) != sizeof request) {
        qDebug() << "Failed to write to banner server";
        m_timer.stop();
        return;
    }
    // Starting a running QBasicTimer restarts it, so the resend gets its own full wait.
    m_timer.start(kReplyTimeoutMs, this);
}

void Banner::timerEvent(QTimerEvent* event) {
    qDebug() << "get banner from server timed out";
    if (event->timerId() == m_timer.timerId()) {
        // The timer repeats until stopped. The first timeout finds 0 and resends, the second finds
        // 1 and gives up, about 10 seconds after the first request.
        if (m_tries++ == 0)
            sendRequest();
        else
            m_timer.stop();
    }
    QObject::timerEvent(event);
}

// Senders are compared as IPv4 numbers because a dual-stack socket may report them as IPv4-mapped
// IPv6 addresses. A stranger's datagram is skipped with the timer still running.
void Banner::onReadyRead() {
    while (m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram(kMaxReply);
        if (!datagram.isValid()) {
            qDebug() << "Received no data from banner server";
            return;
        }
        // Only the service that was asked may answer.
        if (datagram.senderAddress().toIPv4Address() != m_address.toIPv4Address() ||
            datagram.senderPort() != m_port) {
            qDebug() << "Ignoring datagram from" << datagram.senderAddress()
                     << datagram.senderPort();
            continue;
        }
        // Even a malformed reply ends the wait, so it causes no resend.
        m_timer.stop();
        const QString text = QString::fromLatin1(datagram.data());
        qDebug() << "Reply from banner server:" << text;
        // Empty parts count: "a," gives two parts and is reported with an empty click URL, while
        // "a,b,c" gives three and is rejected.
        const QStringList parts = text.split(',', Qt::KeepEmptyParts);
        if (parts.size() == 2)
            emit bannerFound(parts.at(0), parts.at(1));
        else
            qDebug() << "invalid response:" << text;
        return;
    }
}

void Banner::onError(QAbstractSocket::SocketError socketError) {
    qDebug() << "banner had socketerror: " << socketError;
    m_timer.stop();
}
