// The main window: texts, progress, boxes, closing, and the hand-over at the end of a run.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTextEdit>

#include "configuration.h"
#include "inprocess.h"
#include "mainwindow.h"
#include "testsupport.h"
#include "updateengine.h"

namespace {

using testsupport::readFile;
using testsupport::waitFor;
using testsupport::writeFile;

// Each test gets a configuration and builds its window on a raw pointer to it. The window must go
// first: as a local of the test it does so by itself, but a test that replaces m_config has to
// destroy the old window beforehand.
class Window : public testsupport::InProcessTest {
protected:
    std::unique_ptr<Configuration> m_config = std::make_unique<Configuration>();
    // Puts the program name in front of args, as on a real command line. Uses EXPECT because
    // gtest's ASSERT macros do not compile in a function that returns a value.
    std::unique_ptr<MainWindow> make(QStringList args) {
        EXPECT_TRUE(m_config->parseCommandLineOptions(QStringList{"update"} + args));
        auto window = std::make_unique<MainWindow>(m_config.get());
        window->showVersionInfo();
        return window;
    }
    // Calls the slot by name, which works whatever its access level. The direct connection makes
    // its effects visible on return. A failing ASSERT leaves just this helper, not the test.
    static void invoke(MainWindow* window, const char* slot) {
        ASSERT_TRUE(QMetaObject::invokeMethod(window, slot, Qt::DirectConnection));
    }
    static void progress(MainWindow* window, qreal value) {
        ASSERT_TRUE(QMetaObject::invokeMethod(window, "onProgressUpdate", Qt::DirectConnection,
                                              Q_ARG(qreal, value)));
    }
    // A start script that records its arguments and working directory.
    static void fakeProgram(const QString& path, const QString& record) {
        // Writes to a .tmp name and renames at the end, so a test that waits for the record to
        // exist never reads half of it. The first line is the working directory, then one argument
        // per line.
        writeFile(path,
                  ("#!/bin/sh\npwd > '" + record + ".tmp'\nfor a in \"$@\"; do echo \"$a\" >> '" +
                   record + ".tmp'; done\nmv '" + record + ".tmp' '" + record + "'\n")
                      .toUtf8());
        // writeFile() gives no execute permission, and without it the script could not be started.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

TEST_F(Window, TitleHeaderAndForm) {
    auto window = make({"--clientupdate", "client_linux_amd64", "77", "3.2.1"});
    EXPECT_EQ(window->windowTitle(), "Hollerwire 3 Client Update");
    EXPECT_EQ(window->objectName(), "MainWindow");
    EXPECT_EQ(
        window->versionLabel->text(),
        "<div style=\"font-weight:bold;font-size:14px\">Update to Hollerwire 3.2.1</div>"
        "<div style=\"margin-top:4px\">You are currently on <strong>Stable channel</strong>.</div>"
        "<div style=\"margin-top:4px;font-style:italic\">Step two: Updating Hollerwire "
        "client</div>");
    EXPECT_EQ(window->totalProgressBar->maximum(), 1000);
    EXPECT_EQ(window->banner->minimumSize(), QSize(468, 60));
    EXPECT_FALSE(window->hollerwireLabel->pixmap(Qt::ReturnByValue).isNull());
    // A child of a window not yet shown is never visible, so isVisible() would prove nothing here;
    // isHidden() tells that it was hidden explicitly.
    EXPECT_TRUE(window->outputTextEdit->isHidden());
    window->show();
    window->detailsButton->click();
    EXPECT_TRUE(window->outputTextEdit->isVisible());
    window->detailsButton->click();
    EXPECT_FALSE(window->outputTextEdit->isVisible());
}

// Neither case passes a version text, so the "Update to" line must be missing. Without
// --clientupdate the header names step one.
TEST_F(Window, HeaderPerChannelAndPhase) {
    struct Case {
        QByteArray ini;
        QStringList args;
        QString channelLine, stepLine;
    };
    const QList<Case> cases{{"[Channel]\nbeta=1\n",
                             {"t", "5"},
                             "<strong>Beta channel</strong>",
                             "Step one: Updating updater"},
                            {"[Channel]\nalpha=http://127.0.0.1:1/a\nalphaRevno=9\n",
                             {"t", "5"},
                             "<strong>Alpha channel</strong>",
                             "Step one: Updating updater"}};
    for (const Case& c : cases) {
        writeFile(configDir() + "/update.ini", c.ini);
        // The window of the previous round is gone by now, so replacing its configuration leaves
        // no dangling pointer.
        m_config = std::make_unique<Configuration>();
        auto window = make(c.args);
        const QString text = window->versionLabel->text();
        EXPECT_TRUE(text.contains(c.channelLine)) << text.toStdString();
        EXPECT_TRUE(text.contains(c.stepLine)) << text.toStdString();
        EXPECT_FALSE(text.contains("Update to Hollerwire"));  // no version text
    }
}

// 0.4567 becomes 456.7 thousandths and is cut to 456, not rounded. 1.15 becomes 1150, above the
// maximum of 1000, and QProgressBar ignores a value outside its range, so 456 stays.
TEST_F(Window, ProgressIsThousandthsAndOvershootKeepsLastValue) {
    auto window = make({"t", "5"});
    progress(window.get(), 0.4567);
    EXPECT_EQ(window->totalProgressBar->value(), 456);
    progress(window.get(), 1.15);
    EXPECT_EQ(window->totalProgressBar->value(), 456);
    progress(window.get(), 1.0);
    EXPECT_EQ(window->totalProgressBar->value(), 1000);
}

// The first half starts without a version and must be refused. The second gives one on the command
// line, so the configuration is ready without any answer from the network.
TEST_F(Window, StartWaitsForReadyConfigurationAndHappensOnce) {
    writeFile(configDir() + "/update.ini", "");
    auto window = make({});  // asks the (unreachable) versions service
    ASSERT_FALSE(m_config->isReady());
    invoke(window.get(), "onStartUpdate");
    EXPECT_TRUE(loggedContains("Aborting start update, configuration not yet ready"));
    EXPECT_FALSE(window->engine()->isActive());
    // Must come before m_config is replaced, because the window points to it.
    window.reset();

    m_config = std::make_unique<Configuration>();
    auto ready = make({"t", "5"});
    invoke(ready.get(), "onStartUpdate");
    EXPECT_TRUE(ready->engine()->isActive());
    // Drops the messages of the first start, so the match below can come only from the second
    // call.
    logged().clear();
    invoke(ready.get(), "onStartUpdate");
    EXPECT_TRUE(loggedContains("onStartUpdate false true"));
}

// Nothing serves files here, so the started run fails by itself and the test only has to wait for
// the engine to become inactive.
TEST_F(Window, FailedRunShowsCancelledBoxAndResetsProgress) {
    auto window = make({"t", "5"});
    invoke(window.get(), "onStartUpdate");
    // Moves the bar to 300, so that the 0 expected later can only come from a reset.
    progress(window.get(), 0.3);
    ASSERT_TRUE(waitFor([&] { return !window->engine()->isActive(); }));
    EXPECT_EQ(window->totalProgressBar->value(), 0);
    const QString details = window->outputTextEdit->toPlainText();
    EXPECT_TRUE(details.contains("Starting update process for updater"));
    EXPECT_TRUE(details.endsWith("Update cancelled"));
    EXPECT_EQ(boxTexts(), QStringList{"Update cancelled. Push \"Details\" to check reasons."});
    EXPECT_EQ(window->closedStatus(), 2);  // a failed run is no success once it is closed
}

// Closes three times: answered no, answered yes, and once more while the cancellation is still
// under way. Only the first two may ask, so two box texts are expected throughout the rest of the
// test.
TEST_F(Window, ClosingDuringRunAsksAndOnlyYesAborts) {
    auto window = make({"t", "5"});
    invoke(window.get(), "onStartUpdate");
    ASSERT_TRUE(window->engine()->isActive());
    const QString question = "<p>Update in progress.</p><p>Are you sure you want to abort?</p>";

    // The environment variable supplies the answer to the box, so no dialog waits for a click.
    qputenv("HW3_UPDATE_TEST_ANSWER", "no");
    QCloseEvent no;
    QCoreApplication::sendEvent(window.get(), &no);
    // A QCloseEvent starts out accepted, so false proves that the window turned it down.
    EXPECT_FALSE(no.isAccepted());
    EXPECT_EQ(window->engine()->state(), UpdateEngine::RUNNING);

    qputenv("HW3_UPDATE_TEST_ANSWER", "yes");
    QCloseEvent yes;
    QCoreApplication::sendEvent(window.get(), &yes);
    // Even a yes does not close the window at once: it stays until the engine has stopped.
    EXPECT_FALSE(yes.isAccepted());
    QCloseEvent again;  // before the cancellation arrives: no second question
    QCoreApplication::sendEvent(window.get(), &again);
    EXPECT_EQ(boxTexts(), QStringList({question, question}));

    ASSERT_TRUE(waitFor([&] { return !window->engine()->isActive(); }));
    EXPECT_TRUE(window->outputTextEdit->toPlainText().contains("User aborted update"));
    // Still the two questions. A run aborted by the user ends with status 0, while the failed run
    // in the test above ends with 2.
    EXPECT_EQ(boxTexts().size(), 2);  // quits without the cancellation box
    EXPECT_EQ(window->closedStatus(), 0);
}

// One error must appear in both places with the same text: the details keep it after the box is
// gone.
TEST_F(Window, ErrorsGoToDetailsAndABox) {
    auto window = make({"t", "5"});
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "onError", Qt::DirectConnection,
                                          Q_ARG(QString, "Signature of x is bad")));
    EXPECT_EQ(window->outputTextEdit->toPlainText(), "Signature of x is bad");
    EXPECT_EQ(boxTexts(), QStringList{"Signature of x is bad"});
}

// Calls the slot for a successful end directly, without a run, and waits for the script's record
// as proof that the client was started.
TEST_F(Window, ClientPhaseStartsRunScriptOneSecondAfterSuccess) {
    auto window = make({"--clientupdate", "client_linux_amd64", "77", "#"});
    const QString install = root() + "/client";
    const QString record = root() + "/client-started";
    QDir().mkpath(install);
    fakeProgram(install + "/hw3client_runscript.sh", record);
    ASSERT_TRUE(m_config->initalizeStart(tmp() + "/hollerwire_temp_0", install));
    window->show();
    QElapsedTimer clock;
    clock.start();
    invoke(window.get(), "onUpdateFinished");
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(record); }));
    // The nominal delay is 1000 ms; 950 leaves the 5 percent by which a coarse Qt timer may fire
    // early.
    EXPECT_GE(clock.elapsed(), 950);
    EXPECT_EQ(readFile(record), install.toUtf8() + "\n");  // no arguments, run in the install dir
    EXPECT_FALSE(window->isVisible());
}

// A file ending in .hw3_update_backup is the sign of an interrupted replacement. The first half
// plants one below the updater's directory and expects a warning while the run goes on; the second
// plants one in the client's install and expects the start to be refused.
TEST_F(Window, InterruptedReplacementIsToldAndKeepsTheClientFromStarting) {
    // A run starting in an install where a replacement was interrupted says so.
    writeFile(updaterDir() + "/lib/libx.so.hw3_update_backup", "old");
    auto window = make({"t", "5"});
    invoke(window.get(), "onStartUpdate");
    EXPECT_TRUE(window->versionLabel->text().contains(
        "An earlier update was interrupted: the installation is incomplete until this update "
        "has finished."));
    EXPECT_TRUE(window->outputTextEdit->toPlainText().contains(
        "An earlier update was interrupted in " + updaterDir() + "; this update completes it."));
    EXPECT_TRUE(loggedContains("Interrupted update found in"));
    ASSERT_TRUE(waitFor([&] { return !window->engine()->isActive(); }));  // no file server
    // Destroyed before the configuration it points to is replaced.
    window.reset();

    // A client phase that ends with the install still part old, part new leaves the client.
    m_config = std::make_unique<Configuration>();
    auto client = make({"--clientupdate", "client_linux_amd64", "77", "#"});
    const QString install = root() + "/client";
    writeFile(install + "/hw3client_linux_amd64.hw3_update_backup", "old");
    // The start script is present and executable, so the leftover backup is what must stop the
    // start, not a missing program.
    fakeProgram(install + "/hw3client_runscript.sh", root() + "/client-started");
    ASSERT_TRUE(m_config->initalizeStart(tmp() + "/hollerwire_temp_0", install));
    client->show();
    // Clears earlier messages, so the check for startHw3Client covers this one call.
    logged().clear();
    invoke(client.get(), "onStartHW3Client");
    EXPECT_EQ(boxTexts().last(),
              "The Hollerwire client was not started: an interrupted update "
              "left the installation in " +
                  install + " incomplete.");
    EXPECT_FALSE(loggedContains("startHw3Client"));
    EXPECT_FALSE(client->isVisible());
}

// The new updater is expected in the session directory and is started there. The platform
// update_linux_amd64 turns into client_linux_amd64, the version 1234 is passed on, and "#" takes
// the place of the version text, which was not given.
TEST_F(Window, UpdaterPhaseStartsNewUpdaterWithClientUpdateArguments) {
    auto window = make({"update_linux_amd64", "1234"});
    const QString session = tmp() + "/hollerwire_temp_0";
    const QString record = root() + "/updater-started";
    QDir().mkpath(session);
    fakeProgram(session + "/update", record);
    ASSERT_TRUE(m_config->initalizeStart(session, updaterDir()));
    window->show();
    QElapsedTimer clock;
    clock.start();
    invoke(window.get(), "onUpdateFinished");
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(record); }));
    EXPECT_GE(clock.elapsed(), 950);
    EXPECT_EQ(readFile(record),
              (session + "\n--clientupdate\nclient_linux_amd64\n1234\n#\n").toUtf8());
}

// The session directory exists but holds no update program, so the start fails on the file itself.
// The user must get a message, and the window must not stay open.
TEST_F(Window, MissingNewUpdaterShowsErrorAndCloses) {
    auto window = make({"update_linux_amd64", "1234"});
    const QString session = tmp() + "/hollerwire_temp_0";
    QDir().mkpath(session);
    ASSERT_TRUE(m_config->initalizeStart(session, updaterDir()));
    window->show();
    invoke(window.get(), "onStartNewUpdater");
    EXPECT_EQ(boxTexts(), QStringList{"Failed to start the new updater in " + session});
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(loggedContains("Failed to find"));
}

// Plants a link at the marker's name that leads to another file. Writing through it would destroy
// "precious", so the marker must fail and be reported instead.
TEST_F(Window, RebootQuestionWritesMarkerWithoutFollowingLinks) {
    auto window = make({"t", "5"});
    const QString victim = root() + "/victim";
    writeFile(victim, "precious");
    QFile::link(victim, tmp() + "/hw3_force_update");
    qputenv("HW3_UPDATE_TEST_ANSWER", "yes");
    window->onRebootWithConfirmation();
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_TRUE(
        window->outputTextEdit->toPlainText().contains("Failed to store force update notice"));

    // Removes the link itself, not the file it leads to. The answer no then writes a marker of a
    // different name, hw3_force_update_check.
    QFile::remove(tmp() + "/hw3_force_update");
    qputenv("HW3_UPDATE_TEST_ANSWER", "no");
    window->onRebootWithConfirmation();
    EXPECT_TRUE(QFileInfo::exists(tmp() + "/hw3_force_update_check"));
    window->delete_force_update_files();
    EXPECT_FALSE(QFileInfo::exists(tmp() + "/hw3_force_update_check"));
}

// A yes to the reboot has to stop the active run as well as leave the marker. The cancellation
// arrives through the event loop, so the details are checked after the engine has become inactive.
TEST_F(Window, RebootDuringRunCancelsItFirst) {
    auto window = make({"t", "5"});
    invoke(window.get(), "onStartUpdate");
    qputenv("HW3_UPDATE_TEST_ANSWER", "yes");
    window->onRebootWithConfirmation();
    ASSERT_TRUE(waitFor([&] { return !window->engine()->isActive(); }));
    EXPECT_TRUE(window->outputTextEdit->toPlainText().contains("User aborted update"));
    EXPECT_TRUE(QFileInfo::exists(tmp() + "/hw3_force_update"));
}

// Builds a valid PNG in memory, in the banner's minimum size of 468 by 60, so the tests need no
// image file.
QByteArray bannerImage() {
    QImage image(468, 60, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 468, 0);
    gradient.setColorAt(0, QColor(30, 110, 200));
    gradient.setColorAt(1, QColor(20, 40, 90));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, "Hollerwire 3.12 - talk louder");
    // Finishes painting before the image is read for saving.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

void showBanner(MainWindow* window, const QByteArray& image, const QString& url) {
    ASSERT_TRUE(QMetaObject::invokeMethod(window, "onBannerFound", Qt::DirectConnection,
                                          Q_ARG(QByteArray, image), Q_ARG(QString, url)));
}

// The umlaut and the sharp s in the address test the encoding. The tooltip shows just scheme and
// host, while url() keeps the full address.
TEST_F(Window, BannerIsShownAndCached) {
    auto window = make({"t", "5"});
    const QString url = "https://example.org/news?q=grüße";
    showBanner(window.get(), bannerImage(), url);
    EXPECT_EQ(window->banner->toolTip(), "Click to open \"https://example.org\"");
    EXPECT_EQ(window->banner->url(), url);
    EXPECT_FALSE(QImage(tmp() + "/hollerwire_banner.jpg").isNull());
    const QByteArray stored = readFile(tmp() + "/hollerwire_banner.txt");
    // The cache file holds the percent-encoded UTF-8 form, in which ":" and "/" are escaped too,
    // so a reader must decode it before use.
    EXPECT_EQ(stored, url.toUtf8().toPercentEncoding());
    EXPECT_EQ(QString::fromUtf8(QByteArray::fromPercentEncoding(stored)), url);
}

// Bad image data must leave no trace apart from the log: no tooltip and no stored address, which
// would otherwise belong to a picture that was never shown.
TEST_F(Window, UndecodableBannerIsOnlyLogged) {
    auto window = make({"t", "5"});
    showBanner(window.get(), "not an image", "https://example.org");
    EXPECT_TRUE(loggedContains("Could not load pixmap for banner. Error in data"));
    EXPECT_TRUE(window->banner->toolTip().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(tmp() + "/hollerwire_banner.txt"));
}

TEST_F(Window, ClosingClientPhaseWindowDeletesBannerCache) {
    auto window = make({"--clientupdate", "client_linux_amd64", "77", "#"});
    showBanner(window.get(), bannerImage(), "https://example.org");
    // Without this check the test would also pass if the banner had never been cached.
    ASSERT_TRUE(QFileInfo::exists(tmp() + "/hollerwire_banner.jpg"));
    window->show();
    // No run is active, so the window closes without a question and close() returns true.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(QFileInfo::exists(tmp() + "/hollerwire_banner.jpg"));
    EXPECT_FALSE(QFileInfo::exists(tmp() + "/hollerwire_banner.txt"));
}

// Also renders the window for the documentation when HW3_UPDATE_SCREENSHOT names a file.
TEST_F(Window, RendersOffscreen) {
    auto window = make({"--clientupdate", "client_linux_amd64", "3120", "3.12.0"});
    progress(window.get(), 0.42);
    showBanner(window.get(), bannerImage(), "https://www.hollerwire.net/");
    window->outputTextEdit->append("Starting update process for client");
    window->outputTextEdit->append("Compiling download and replace list for client");
    window->show();
    window->detailsButton->click();
    // Gives the layout and paint events caused by show() and the click time to be handled before
    // the picture is taken.
    testsupport::spin(std::chrono::milliseconds(50));
    const QPixmap shot = window->grab();
    // The banner's minimum width of 468 is the least the window can have.
    EXPECT_GE(shot.width(), 468);
    const QString target = qEnvironmentVariable("HW3_UPDATE_SCREENSHOT");
    if (!target.isEmpty()) {
        EXPECT_TRUE(shot.save(target, "PNG"));
    }
}

}  // namespace
