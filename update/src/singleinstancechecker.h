// One updater per installation and user: a running updater listens on a local socket named
// after its executable path and the user's home, in the temporary directory; a new one hands it
// a message and ends. Anyone can take that name in a shared temporary directory, so only a
// socket of the same user, listened on by a process of the same user, counts as an updater.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

class SingleInstanceChecker : public QObject {
    Q_OBJECT
public:
    explicit SingleInstanceChecker(QObject* parent);
    ~SingleInstanceChecker() override;

    // "HW3ClientUpdate" + CRC-16 (ISO 3309) of the lower-cased executable path and the home
    // directory with every "/" and ":" removed, in lower-case hexadecimal.
    static QString serverName();
    // True when a running updater of this user took the message (within about two seconds).
    static bool notifyRunningInstance(const QString& message);

signals:
    void otherInstanceActivate(const QString& message);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    QLocalServer* m_server;
    QLocalSocket* m_connection = nullptr;
};
