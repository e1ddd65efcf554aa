/*
 * Gives each test its own directories and points the code under test at them through environment
 * variables, while a Qt message handler gathers log texts in one process-wide list for the test to
 * search.
 */
#include "inprocess.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include "sandbox.h"
#include "testsupport.h"

namespace testsupport {

namespace {

void captureMessages(QtMsgType, const QMessageLogContext&, const QString& text) {
    InProcessTest::logged().append(text);
}

}  // namespace

// A function-level static, because Qt's handler is a plain function pointer and carries no fixture
// object.
QStringList& InProcessTest::logged() {
    static QStringList lines;
    return lines;
}

void InProcessTest::SetUp() {
    for (const QString& dir : {tmp(), home(), configDir(), updaterDir()}) QDir().mkpath(dir);
    qputenv("TMPDIR", tmp().toUtf8());
    qputenv("HOME", home().toUtf8());
    qputenv("HW3_CONFIG_DIR", configDir().toUtf8());
    qputenv("HW3_UPDATE_TEST_UPDATER_DIR", updaterDir().toUtf8());
    qputenv("HW3_UPDATE_TEST_BOXES", boxLog().toUtf8());
    // Unset so that an answer left by an earlier test in this process does not carry over.
    qunsetenv("HW3_UPDATE_TEST_ANSWER");
    qputenv("HW3_UPDATE_VERSIONS_HOST", QString("127.0.0.1:%1").arg(closedPort()).toUtf8());
    qputenv("HW3_UPDATE_FILE_HOST", QString("127.0.0.1:%1").arg(closedPort()).toUtf8());
    // Banner queries go to a loopback port where nothing answers.
    qputenv("HW3_UPDATE_BANNER_HOST", "127.0.0.1");
    qputenv("HW3_UPDATE_BANNER_PORT", QByteArray::number(closedPort()));
    logged().clear();
    qInstallMessageHandler(captureMessages);
}

void InProcessTest::TearDown() {
    qInstallMessageHandler(nullptr);
}

QStringList InProcessTest::boxTexts() const {
    QStringList out;
    // The split gives an empty last piece after a final newline: "a\nb\n" yields three pieces, two
    // of them boxes.
    for (const QByteArray& line : readFile(boxLog()).split('\n'))
        if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object()["text"].toString();
    return out;
}

bool InProcessTest::loggedContains(const QString& fragment) const {
    for (const QString& line : logged())
        if (line.contains(fragment)) return true;
    return false;
}

}  // namespace testsupport
