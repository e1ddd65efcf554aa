#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

SingleInstanceChecker::SingleInstanceChecker(QObject* parent)
    : QObject(parent), m_server(new QLocalServer(this)) {
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    if (m_server->listen(serverName())) return;
    // The start-up probe found nobody listening, so a socket of this name is a leftover of a
    // run that died; without removing it no later updater would be found either.
    if (m_server->serverError() == QAbstractSocket::AddressInUseError &&
        QLocalServer::removeServer(serverName()))
        m_server->listen(serverName());  // a failed listen leaves the run without a listener
}

SingleInstanceChecker::~SingleInstanceChecker() {
    m_server->close();
    if (m_connection != nullptr) m_connection->close();
}

QString SingleInstanceChecker::serverName() {
    QString key = QCoreApplication::applicationFilePath().toLower() + QDir::homePath();
    key.remove('/').remove(':');
    const QByteArray bytes = key.toUtf8();
    const quint16 crc =
        qChecksum(bytes.constData(), static_cast<uint>(bytes.size()), Qt::ChecksumIso3309);
    return QStringLiteral("HW3ClientUpdate") + QString::number(crc, 16);
}

bool SingleInstanceChecker::notifyRunningInstance(const QString& message) {
    QLocalSocket socket;
    socket.connectToServer(serverName(), QIODevice::ReadWrite);
    if (!socket.waitForConnected(1000)) return false;
    if (socket.write(message.toLatin1()) <= 0) return false;
    return socket.waitForBytesWritten(1000);
}

void SingleInstanceChecker::onNewConnection() {
    delete m_connection;
    m_connection = m_server->nextPendingConnection();
    if (m_connection != nullptr)
        connect(m_connection, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead() {
    if (m_connection == nullptr) return;
    QByteArray bytes = m_connection->readAll();
    const int zero = bytes.indexOf('\0');
    if (zero >= 0) bytes.truncate(zero);
    QLocalSocket* connection = m_connection;
    m_connection = nullptr;
    emit otherInstanceActivate(QString::fromLatin1(bytes));
    connection->deleteLater();
}
