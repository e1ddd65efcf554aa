// Entry point of the Hollerwire 3 client updater.
#include <google/protobuf/stubs/common.h>

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTimer>
#include <QTranslator>
#include <memory>

#include "configuration.h"
#include "installlock.h"
#include "mainwindow.h"
#include "messageboxes.h"
#include "owndirectory.h"
#include "singleinstancechecker.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updatelogfile.h"
#include "updateversions.h"
#include "wholefilewriter.h"

namespace {

const int kStartDelayMs = 2000;

// What older updaters and killed runs left: the former in the updater's directory, the latter
// (new files of writes that a kill cut short, where the file system has no unnamed files) below
// the installation, which the caller holds the lock of.
void removeLeftovers(const QString& updaterDir, const QString& installDir) {
    UpdateEngine::removeQt4Files(updaterDir);
    UpdateEngine::removeOldFiles(updaterDir);
    for (const char* sub : {"/old", "/imageformats", "/accessible", "/sqldrivers"})
        UpdateEngine::removeOldFiles(updaterDir + sub);
    QDir(updaterDir).rmdir(QStringLiteral("old"));
    if (!installDir.isEmpty()) {
        for (const QString& path : WholeFileWriter::removeLeftovers(installDir))
            qDebug() << "Removed what an interrupted write left:" << path;
    }
    qDebug() << "Removing old files done";
}

// The installation this run works on, and so the one whose lock it takes. A client phase runs
// from its session directory and installs where its hand-over record says, as the engine reads
// that record; every other run installs into its own directory. Empty for a client phase whose
// record the engine will not use: the engine ends that run before it touches anything.
QString installationOf(const QString& updaterDir, const QStringList& args) {
    const bool clientPhase = args.size() >= 2 && args[1] == QLatin1String("--clientupdate") &&
                             UpdateEngine::isSessionDirectory(updaterDir);
    if (!clientPhase) return updaterDir;
    QString sessionDir, installDir;
    if (!UpdateIniData::get(nullptr, nullptr, &sessionDir, &installDir) ||
        !owndirectory::isPrivate(QFile::encodeName(sessionDir)))
        return QString();
    return installDir.isEmpty() ? updaterDir : installDir;
}

}  // namespace

int main(int argc, char* argv[]) {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    UpdateLogFile::instance();
    qInstallMessageHandler(updateMessageHandler);
    routeProtobufLogToUpdateLog();

    auto app = std::make_unique<QApplication>(argc, argv);
    const QString updaterDir = Configuration::updaterDir();
    qDebug() << "Hollerwire updater started";

    // The lock, not the socket, decides whether this run may go on, and a run that does not
    // get it changes nothing, not even the leftovers; the probe still brings a running
    // updater's window to the front.
    const QString installDir = installationOf(updaterDir, app->arguments());
    // A run without an installation has nothing to lock.
    const installlock::Result lock = installDir.isEmpty()
                                         ? installlock::Result{installlock::Result::Held, {}}
                                         : installlock::acquire(installDir);
    if (lock.held()) removeLeftovers(updaterDir, installDir);
    if (SingleInstanceChecker::notifyRunningInstance(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        installlock::release(installDir);
        return 0;
    }
    if (lock.kind == installlock::Result::Busy) {
        qDebug() << "Another update of this installation is running, aborting";
        return 0;
    }
    if (lock.kind == installlock::Result::Failed) {
        // Not another run: something the user has to see to, which a quiet end would hide.
        qDebug() << "Cannot lock the installation, aborting";
        MessageBoxes::critical(nullptr, QObject::tr("Error"), lock.why);
        return 2;
    }

    const QString locale = QLocale::system().name();
    auto updateTranslator = std::make_unique<QTranslator>();
    if (updateTranslator->load(updaterDir + "/translations/update_" + locale))
        app->installTranslator(updateTranslator.get());
    auto qtTranslator = std::make_unique<QTranslator>();
    if (qtTranslator->load(updaterDir + "/translations/qt_" + locale))
        app->installTranslator(qtTranslator.get());

    auto config = std::make_unique<Configuration>();
    auto window = std::make_unique<MainWindow>(config.get());
    if (!config->parseCommandLineOptions()) {
        qDebug() << "Failed to parse command line options, aborting";
        installlock::release(installDir);
        return 1;
    }

    QTimer::singleShot(kStartDelayMs, window.get(), SLOT(onStartUpdate()));
    window->showVersionInfo();
    window->show();
    window->delete_force_update_files();

    int status = app->exec();
    if (status == 0) status = window->closedStatus();
    installlock::release(installDir);

    UpdateLogFile::instance()->close();
    google::protobuf::ShutdownProtobufLibrary();
    window.reset();
    config.reset();
    qtTranslator.reset();
    updateTranslator.reset();
    app.reset();
    return status;
}
