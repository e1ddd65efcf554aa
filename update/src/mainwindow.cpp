/*
 * Shows one phase of an update and decides what follows it. Both a timer in main and the
 * configuration's ready signal lead to onStartUpdate, whose flags let a single run through; from
 * there the engine's signals drive the window. A finished updater phase starts the client updater,
 * a finished client phase the client itself, each after a second's delay. Aborting takes two
 * steps: m_abortRequested is set and the engine told to cancel, and the process quits only when
 * the engine reports the cancellation. Message boxes run nested event loops, so the other slots
 * can be called while one is open.
 */
#include "mainwindow.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>

#include "bannercache.h"
#include "configuration.h"
#include "filereplacetaskspecification.h"
#include "installlock.h"
#include "messageboxes.h"
#include "processtools.h"
#include "singleinstancechecker.h"
#include "updateengine.h"

MainWindow* MainWindow::s_instance = nullptr;

namespace {

const char* const kMakerUrl = "https://www.hollerwire.net/";

// Guards against a second cancellation box while one is open (boxes run nested loops).
bool s_cancelBoxOpen = false;

}  // namespace

// Builds the window in an order that matters: the engine's signals are connected and the widgets
// made before the engine is asked for anything. The window does not own the configuration, which
// must outlive it; main destroys the window first.
MainWindow::MainWindow(Configuration* config) : QWidget(nullptr), m_config(config) {
    s_instance = this;
    m_engine = new UpdateEngine(m_config, this);
    connect(m_engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(m_engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(m_engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_engine, &UpdateEngine::bannerFound, this, &MainWindow::onBannerFound);

    Q_INIT_RESOURCE(update);  // the resources live in a static library
    setupUi(this);
    // Queued, so that whatever handles the click directly has run before onDetailsPressed looks at
    // whether the text is visible.
    connect(detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed,
            Qt::QueuedConnection);
    hollerwireLabel->setUrl(QString::fromLatin1(kMakerUrl));
    outputTextEdit->hide();

    m_instanceChecker = new SingleInstanceChecker(this);
    connect(m_instanceChecker, &SingleInstanceChecker::otherInstanceActivate, this,
            &MainWindow::onOtherInstanceActivate);
    connect(m_config, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);
    // The start-up timer in main calls the same slot. If it fires before the configuration is
    // ready, that call does nothing and this signal starts the run later.
    connect(m_config, &Configuration::ready, this, &MainWindow::onStartUpdate);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        // Centres the window: on an area 1920 wide, a window 600 wide gets its left edge at 960 -
        // 300 = 660.
        move(available.width() / 2 - width() / 2, available.height() / 2 - height() / 2);
    }
    // Last, because onBannerFound needs both its connection and the banner widget that setupUi
    // makes.
    m_engine->getBanner();
}

MainWindow::~MainWindow() {
    s_instance = nullptr;
}

// Rebuilds the whole label from the current state, so it can be called again whenever that
// changes: main calls it before the window is shown, onStartUpdate once it has found an
// interrupted update.
void MainWindow::showVersionInfo() {
    QString text;
    if (!m_config->versionString().isEmpty())
        text += "<div style=\"font-weight:bold;font-size:14px\">" +
                tr("Update to Hollerwire %1").arg(m_config->versionString()) + "</div>";
    QString channel;
    // A channel number other than these three leaves the name empty in the sentence below.
    switch (m_config->channel()) {
        case 0:
            channel = tr("Stable");
            break;
        case 1:
            channel = tr("Beta");
            break;
        case 2:
            channel = tr("Alpha");
            break;
    }
    text += "<div style=\"margin-top:4px\">" +
            tr("You are currently on <strong>%1 channel</strong>.").arg(channel) + "</div>";
    text += "<div style=\"margin-top:4px;font-style:italic\">" +
            (m_config->type() == 0 ? tr("Step one: Updating updater")
                                   : tr("Step two: Updating Hollerwire client")) +
            "</div>";
    if (m_installIncomplete)
        text += "<div style=\"margin-top:4px;font-weight:bold\">" +
                tr("An earlier update was interrupted: the installation is incomplete until "
                   "this update has finished.") +
                "</div>";
    versionLabel->setText(text);
}

void MainWindow::showErrorBox(const QString& text) {
    MessageBoxes::critical(this, QObject::tr("Error"), text, QMessageBox::Ok);
}

// A fatal error ends the run: nothing of it works on the installation any more, so its lock file
// goes before the box, which may stay open for as long as the user leaves it.
void MainWindow::onFatalConfigError(const QString& errorMessage) {
    installlock::release();
    showErrorBox(errorMessage);
    // main returns a status other than 0 as it is and asks closedStatus() only for 0, so 1 here
    // and 2 for the engine's fatal errors reach the caller of the process.
    QCoreApplication::exit(1);
}

void MainWindow::onFatalError(const QString& errorMessage) {
    installlock::release();
    showErrorBox(errorMessage);
    QCoreApplication::exit(2);
}

// Unlike the fatal errors, this neither gives up the lock nor ends the process. The text is also
// appended to the details, where it can be read after the box is closed.
void MainWindow::onError(const QString& errorMessage) {
    outputTextEdit->append(errorMessage);
    showErrorBox(errorMessage);
}

void MainWindow::onStartUpdate() {
    qDebug() << "onStartUpdate" << m_finished << m_started;
    // m_started stays set when a run is cancelled, so a late timer or ready signal does not start
    // a second run in this window.
    if (m_finished || m_started) return;
    if (m_engine->isActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_config->isReady()) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    // A failed initialization leaves m_started unset, so a later call may try again.
    if (!m_engine->initialize()) return;
    qDebug() << "Update engine initialized";
    // Looked for before startUpdate, while what is found can only come from an earlier run and not
    // from replacements of this one.
    const QStringList interrupted =
        FileReplaceTaskSpecification::interruptedReplacements(m_config->installDir());
    if (!interrupted.isEmpty()) {
        qDebug() << "Interrupted update found in" << m_config->installDir() << interrupted;
        m_installIncomplete = true;
        onAppendText(tr("An earlier update was interrupted in %1; this update completes it.")
                         .arg(m_config->installDir()));
        showVersionInfo();
    }
    // Set before the call, so that a signal arriving while the engine starts finds the run already
    // marked as started.
    m_started = true;
    m_engine->startUpdate();
}

void MainWindow::onStartNewUpdater() {
    qDebug() << "onStartNewUpdater";
    // An empty version string is passed as "#", so the argument keeps its place and is not blank.
    const QString versionText =
        m_config->versionString().isEmpty() ? QStringLiteral("#") : m_config->versionString();
    // The new process recognizes the client phase by the first argument, which main compares with
    // "--clientupdate"; the order of the others is part of the same agreement.
    const QStringList args{QStringLiteral("--clientupdate"), Configuration::defaultClientType(1),
                           QString::number(m_config->version()), versionText};
    if (!ProcessTools::startClientUpdater(m_config->tempDir(), args))
        showErrorBox(tr("Failed to start the new updater in %1").arg(m_config->tempDir()));
    // This phase is over whether or not the new updater started; after a failure the window closes
    // once the box is dismissed.
    close();
}

void MainWindow::onStartHW3Client() {
    if (m_config->type() != 1) return;
    // Checked again although onStartUpdate did so: that look was at what earlier runs left, this
    // one is at the state after the present run.
    const QStringList interrupted =
        FileReplaceTaskSpecification::interruptedReplacements(m_config->installDir());
    if (!interrupted.isEmpty()) {
        // The client must not run from an install that is part old, part new.
        qDebug() << "Not starting the client, interrupted replacements:" << interrupted;
        showErrorBox(tr("The Hollerwire client was not started: an interrupted update left the "
                        "installation in %1 incomplete.")
                         .arg(m_config->installDir()));
        close();
        return;
    }
    if (!ProcessTools::startHw3Client(m_config->installDir()))
        showErrorBox(tr("Failed to start the Hollerwire client (%1)")
                         .arg(m_config->installDir() + "/" + Configuration::runScriptName()));
    close();
}

void MainWindow::onAppendText(const QString& text) {
    outputTextEdit->append(text);
}

// The fraction becomes thousandths, cut off and not rounded: 0.4375 gives 437.
void MainWindow::onProgressUpdate(qreal doneFrac) {
    // QProgressBar ignores values above its maximum, so an overshoot keeps the last value.
    totalProgressBar->setValue(static_cast<int>(doneFrac * 1000.0));
}

void MainWindow::onUpdateFinished() {
    qDebug() << "onUpdateFinished";
    m_finished = true;
    // The run can finish while the reboot question is still open or before a cancellation takes
    // effect. The next phase must not start then.
    if (m_rebootRequested) {
        QCoreApplication::quit();
        return;
    }
    if (m_config->type() == 0)
        QTimer::singleShot(1000, this, &MainWindow::onStartNewUpdater);
    else
        QTimer::singleShot(1000, this, &MainWindow::onStartHW3Client);
}

void MainWindow::onUpdateCanceled() {
    // With the flag set, the user asked for the end and the process quits. Otherwise the run was
    // cancelled for another reason, and the window stays open so that the details can be read.
    if (m_abortRequested) {
        QCoreApplication::quit();
        return;
    }
    m_finished = false;
    m_failed = true;
    m_engine->resetAfterCancel();
    outputTextEdit->append(tr("Update cancelled"));
    totalProgressBar->setValue(0);
    if (s_cancelBoxOpen) return;
    s_cancelBoxOpen = true;
    MessageBoxes::critical(this, tr("Update"),
                           tr("Update cancelled. Push \"Details\" to check reasons."),
                           QMessageBox::Ok);
    s_cancelBoxOpen = false;
}

void MainWindow::onOtherInstanceActivate(const QString& message) {
    // The same text that main sends through notifyRunningInstance when a second updater is
    // started; other messages are ignored.
    if (message != QLatin1String("#")) return;
    raise();
    activateWindow();
}

void MainWindow::onBannerFound(const QByteArray& bannerImage, const QString& clickUrl) {
    qDebug() << "Banner data available";
    QPixmap pixmap;
    // Data that is no readable image leaves the shown banner and the cached one as they were.
    if (!pixmap.loadFromData(bannerImage)) {
        qDebug() << "Could not load pixmap for banner. Error in data";
        return;
    }
    const QUrl url(clickUrl, QUrl::TolerantMode);
    // Names only scheme and host: for a link to a page deep in a site, the tool tip leaves out
    // path and query, while the click uses the full address.
    banner->setToolTip(tr("Click to open \"%1://%2\"").arg(url.scheme(), url.host()));
    banner->setUrl(clickUrl);
    banner->setPixmap(pixmap);
    qDebug() << "Banner pixmap loaded";
    // The cache gets the decoded picture encoded anew as JPEG, not the bytes received, whatever
    // format they came in.
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    pixmap.save(&buffer, "JPG");
    bannercache::write(jpeg, clickUrl);
}

// Scrolls to the newest line when the click has opened the text; when it has hidden it, there is
// nothing to do.
void MainWindow::onDetailsPressed() {
    if (outputTextEdit->isVisible())
        outputTextEdit->verticalScrollBar()->setValue(
            outputTextEdit->verticalScrollBar()->maximum());
}

void MainWindow::onRebootWithConfirmation() {
    qDebug() << "onRebootWithConfirmation";
    // Set before the question, whose nested loop lets the run go on: should it finish meanwhile,
    // onUpdateFinished quits instead of starting the next phase.
    m_rebootRequested = true;
    const auto answer = MessageBoxes::show(
        QMessageBox::Question, this, tr("Confirm reboot"),
        tr("<p>A computer restart is required to proceed with the client update. If you do not "
           "reboot now, the Hollerwire update will be cancelled.</p><p>Do you want to reboot "
           "now?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    // Both answers end this run; they differ in which marker is left in the temporary directory.
    if (answer == QMessageBox::Yes) {
        write_force_update_file(QStringLiteral("hw3_force_update"));
        QApplication::beep();
    } else {
        write_force_update_file(QStringLiteral("hw3_force_update_check"));
    }
    // The run is cancelled first; the process quits once it has ended.
    if (m_engine->isActive()) {
        // Makes onUpdateCanceled quit without a box, and closeEvent ignore further attempts to
        // close until then.
        m_abortRequested = true;
        m_engine->cancelUpdate();
        return;
    }
    QCoreApplication::quit();
}

// While a run is active the window never closes directly: the event is refused, and a Yes only
// requests the cancellation, after which onUpdateCanceled quits.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (m_engine->isActive()) {
        event->ignore();
        // The cancellation is already under way, so the user is not asked a second time.
        if (m_abortRequested) return;
        const auto answer = MessageBoxes::show(
            QMessageBox::Question, this, tr("Question"),
            tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            m_abortRequested = true;
            m_engine->cancelUpdate();
        }
        return;
    }
    // Only the client phase, the last one, removes the cached banner; the updater phase leaves it
    // in place.
    if (m_config->type() == 1) {
        qDebug() << "*** Deleting temp banner";
        bannercache::remove();
    }
    event->accept();
}

// Creates an empty marker, or leaves an existing file with its content and mode, which also counts
// as success. A symbolic link under that name makes the open fail.
void MainWindow::write_force_update_file(const QString& name) {
    const QString path = QDir::tempPath() + "/" + name;
    // The marker's presence is the message: never follow a planted link, never truncate.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Reported in the details and the log only; the caller goes on to cancel the run without the
    // marker.
    if (fd < 0) {
        const QString text = QStringLiteral("Failed to store force update notice");
        outputTextEdit->append(text);
        qDebug() << text;
        return;
    }
    ::close(fd);
}

// Called by main at start-up. Both names must match those that onRebootWithConfirmation writes, in
// the same temporary directory; a marker that does not exist is no error.
void MainWindow::delete_force_update_files() {
    qDebug() << "delete_force_update_files" << m_config->type();
    // The client phase leaves the markers alone, so they are cleared only when an update begins
    // with its updater phase.
    if (m_config->type() != 0) return;
    QFile::remove(QDir::tempPath() + "/hw3_force_update");
    QFile::remove(QDir::tempPath() + "/hw3_force_update_check");
}
