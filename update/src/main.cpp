// Entry point of the Hollerwire 3 client updater.
#include <google/protobuf/stubs/common.h>

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>
#include <memory>

#include "configuration.h"
#include "installlock.h"
#include "mainwindow.h"
#include "singleinstancechecker.h"
#include "updateengine.h"
#include "updatelogfile.h"
#include "updateversions.h"

namespace {

const int kStartDelayMs = 2000;

void removeLeftovers(const QString& updaterDir) {
    UpdateEngine::removeQt4Files(updaterDir);
    UpdateEngine::removeOldFiles(updaterDir);
    for (const char* sub : {"/old", "/imageformats", "/accessible", "/sqldrivers"})
        UpdateEngine::removeOldFiles(updaterDir + sub);
    QDir(updaterDir).rmdir(QStringLiteral("old"));
    qDebug() << "Removing old files done";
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
    removeLeftovers(updaterDir);

    // The lock, not the socket, decides whether this run may go on; the probe still brings a
    // running updater's window to the front.
    const bool locked = installlock::acquire(updaterDir);
    if (SingleInstanceChecker::notifyRunningInstance(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        installlock::release(updaterDir);
        return 0;
    }
    if (!locked) {
        qDebug() << "Another update of this installation is running, aborting";
        return 0;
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
        installlock::release(updaterDir);
        return 1;
    }

    QTimer::singleShot(kStartDelayMs, window.get(), SLOT(onStartUpdate()));
    window->showVersionInfo();
    window->show();
    window->delete_force_update_files();

    const int status = app->exec();
    installlock::release(config->installDir().isEmpty() ? updaterDir : config->installDir());

    UpdateLogFile::instance()->close();
    google::protobuf::ShutdownProtobufLibrary();
    window.reset();
    config.reset();
    qtTranslator.reset();
    updateTranslator.reset();
    app.reset();
    return status;
}
