#include "singleinstancechecker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include "owndirectory.h"

namespace {

// The socket lives in the shared temporary directory, where anyone can take its name first.
QString serverPath() {
    return QDir::tempPath() + QLatin1Char('/') + SingleInstanceChecker::serverName();
}

// Only an updater of this user is another instance: the name must be a socket of this user,
// not a link (which could lead to anyone's socket) and with no other name (a hard link to a
// socket that some service of this user listens on), and the process that listens on the
// connected socket must run as this user too. In a sticky directory no one else can swap a
// name this user owns between the check and the connect; the peer check holds regardless.
bool isOwnSocket(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
           info.st_nlink == 1 && owndirectory::isOwn(info);
}

bool listenerIsOwn(const QLocalSocket& socket) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    return ::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                        &size) == 0 &&
           peer.uid == ::geteuid();
}

}  // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject* parent)
    : QObject(parent), m_server(new QLocalServer(this)) {
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    const QString path = serverPath();
    if (m_server->listen(path)) return;
    // The start-up probe found no updater of this user listening, so what holds the name is a
    // leftover of a run that died, or another user's; without removing it no later updater
    // would be found either. Another user's name in a sticky directory stays unless this
    // process may remove it anyway, and the run then goes on without a listener.
    if (m_server->serverError() == QAbstractSocket::AddressInUseError &&
        QLocalServer::removeServer(path))
        m_server->listen(path);  // a failed listen leaves the run without a listener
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
    const QString path = serverPath();
    if (!isOwnSocket(path)) return false;
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    if (!socket.waitForConnected(1000) || !listenerIsOwn(socket)) return false;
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
