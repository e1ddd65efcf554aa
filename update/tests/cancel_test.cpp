// A user who closes the window during a client update and confirms: the run ends as an abort,
// the partial download is gone and the install is untouched.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>

#include "fileroad.h"
#include "mainwindow.h"
#include "roadtest.h"
#include "updateengine.h"

namespace {

using namespace testsupport;

// Adds nothing to RoadTest; the separate name only groups the test in the output.
class UserCancel : public RoadTest {};

// Drives a real window through a client update of two files, closes it while slow.bin is in
// transfer, and compares a snapshot of the install from before the run with one taken after the
// engine has stopped.
TEST_F(UserCancel, DuringTheDownloadsLeavesTheInstallAsItWas) {
    const QString install = updaterDir();
    writeFile(install + "/plain.cfg", "old");
    writeFile(install + "/update.ini", "[update]\nstreams=2\n");
    TreeSnapshot before = snapshotTree(install);
    before.remove("update.ini");  // holds the session record

    VersionFolder v(root() + "/srv/files", 2);
    const QByteArray slow(20000, 's');
    QString client = "[client]\n";
    client += "plain.cfg=" + v.put("client", "plain.cfg", "new") + "\n";
    client += "slow.bin=" + v.put("client", "slow.bin", slow) + "\n";
    ASSERT_TRUE(v.publishDescription("hw3_client_linux_amd64.ini", client.toUtf8()));
    // Slows slow.bin so that it is still arriving when the close event is sent. If it finished
    // first, the check below for a missing "finished" line would fail.
    serve(R"({"slow\\.bin": {"rate": 2000}})");
    writeFile(configDir() + "/update.ini",
              QString("[Channel]\nalpha=http://%1/files\nalphaRevno=2\n")
                  .arg(m_service->host())
                  .toUtf8());

    Configuration config;
    ASSERT_TRUE(config.parseCommandLineOptions(
        {"update", "--clientupdate", "client_linux_amd64", "2", "#"}));
    MainWindow window(&config);
    // A direct connection runs the slot inside this call. invokeMethod finds it by its text name,
    // so renaming the slot breaks this line at run time and not at build time.
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "onStartUpdate", Qt::DirectConnection));
    ASSERT_TRUE(waitFor([&] {
        return window.outputTextEdit->toPlainText().contains("Downloading client/slow.bin");
    }));
    // Must be set before the event is sent: sendEvent runs the close handler before it returns, so
    // a question asked there needs its answer ready.
    qputenv("HW3_UPDATE_TEST_ANSWER", "yes");
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    // The engine may still be winding down when sendEvent returns. The state, the files and the
    // second snapshot mean something only once it is inactive.
    ASSERT_TRUE(waitFor([&] { return !window.engine()->isActive(); }));

    EXPECT_EQ(window.engine()->state(), UpdateEngine::CANCELED);
    const QString details = window.outputTextEdit->toPlainText();
    EXPECT_TRUE(details.contains("User aborted update"));
    EXPECT_FALSE(details.contains("Downloading client/slow.bin finished"));
    EXPECT_FALSE(QFileInfo::exists(config.tempDir() + "/slow.bin"));
    TreeSnapshot after = snapshotTree(install);
    after.remove("update.ini");
    EXPECT_EQ(after, before);
}

}  // namespace
