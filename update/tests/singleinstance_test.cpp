// The single-instance socket: its name and the message that reaches a running updater.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

#include "inprocess.h"
#include "singleinstancechecker.h"
#include "testsupport.h"

namespace {

using SingleInstance = testsupport::InProcessTest;

TEST_F(SingleInstance, NameIsPrefixAndChecksumOfPathAndHome) {
    const QString name = SingleInstanceChecker::serverName();
    // The checksum has 16 bits and is printed without leading zeros, hence one to four digits:
    // 0x00ab gives "ab".
    EXPECT_TRUE(QRegularExpression("^HW3ClientUpdate[0-9a-f]{1,4}$").match(name).hasMatch());
    // Only the program's path is lowered; the home directory keeps its case. With /opt/App/update
    // and /home/U1 the key is "optappupdatehomeU1" once the separators are gone.
    QString key = QCoreApplication::applicationFilePath().toLower() + QDir::homePath();
    key.remove('/').remove(':');
    const QByteArray bytes = key.toUtf8();
    EXPECT_EQ(name, "HW3ClientUpdate" +
                        QString::number(
                            qChecksum(bytes.constData(), bytes.size(), Qt::ChecksumIso3309), 16));
    const QString firstUser = name;
    // QDir::homePath() follows HOME, so the name has to be worked out again on each call for this
    // to change it.
    qputenv("HOME", (home() + "/other-user").toUtf8());
    EXPECT_NE(SingleInstanceChecker::serverName(), firstUser);  // per user
}

TEST_F(SingleInstance, RunningInstanceReceivesTheMessage) {
    // Has to come before the checker is constructed, as its constructor starts listening.
    EXPECT_FALSE(SingleInstanceChecker::notifyRunningInstance("#"));  // nobody listens yet
    SingleInstanceChecker checker(nullptr);
    QStringList received;
    QObject::connect(&checker, &SingleInstanceChecker::otherInstanceActivate,
                     [&](const QString& message) { received << message; });
    EXPECT_TRUE(SingleInstanceChecker::notifyRunningInstance("#"));
    // A successful send doesn't mean the signal has fired: the checker lives in this thread and
    // needs its events handled.
    ASSERT_TRUE(testsupport::waitFor([&] { return received.size() == 1; }));
    // The explicit length 10 (2 + 1 + 7) keeps the zero byte and the text after it in the string;
    // the receiver takes only what precedes the zero.
    EXPECT_TRUE(
        SingleInstanceChecker::notifyRunningInstance(QString::fromLatin1("up\0ignored", 10)));
    ASSERT_TRUE(testsupport::waitFor([&] { return received.size() == 2; }));
    EXPECT_EQ(received, QStringList({"#", "up"}));
}

TEST_F(SingleInstance, SocketLeftByADeadRunIsReplaced) {
    // What a killed updater leaves: the socket's name taken in the temporary directory.
    testsupport::writeFile(QDir::tempPath() + "/" + SingleInstanceChecker::serverName(), "");
    // A plain file is enough to make a bind to that name fail, so the constructor has to clear it
    // before listening.
    SingleInstanceChecker checker(nullptr);
    QStringList received;
    QObject::connect(&checker, &SingleInstanceChecker::otherInstanceActivate,
                     [&](const QString& message) { received << message; });
    EXPECT_TRUE(SingleInstanceChecker::notifyRunningInstance("#"));
    ASSERT_TRUE(testsupport::waitFor([&] { return received.size() == 1; }));
}

}  // namespace
