/*
 * Starts the follow-up program detached and reports only whether the start worked, not how the
 * program fares afterwards. For the updater the environment is built in a chain: the installation
 * lock's hand-over supplies one, the session's hand-over takes it in, and the process gets the
 * result before it starts.
 */
#include "processtools.h"

#include <QDebug>
#include <QFileInfo>
#include <QProcess>

#include "configuration.h"
#include "installlock.h"
#include "sessionlock.h"

bool ProcessTools::startHw3Client(const QString& clientDir) {
    qDebug() << "startHw3Client";
    const QString path = clientDir + "/" + Configuration::runScriptName();
    qDebug() << "starting " + path;
    const bool started = QProcess::startDetached(path, {}, clientDir);
    if (!started) qDebug() << "Failed to start" << path;
    return started;
}

bool ProcessTools::startClientUpdater(const QString& dir, const QStringList& args) {
    qDebug() << "startClientUpdater" << dir << args;
    const QString path = dir + "/update";
    qDebug() << "startNewUpdater_linux" << path;
    if (!QFileInfo::exists(path)) {
        qDebug() << "Failed to find" << path;
        return false;
    }
    qDebug() << "starting" << path;
    // The new updater continues this run, so it takes over the installation's lock.
    installlock::HandOver handOver(installlock::HandOver::NextPhase);
    QProcess process;
    process.setProgram(path);
    process.setArguments(args);
    process.setWorkingDirectory(dir);
    // ...and its session, which it works in.
    const sessionlock::HandOver session(handOver.environment());
    process.setProcessEnvironment(session.environment());
    const bool started = process.startDetached();
    // The hand-over learns of a successful start only; after a failed one it goes out of scope
    // without started() having been called.
    if (started) handOver.started();
    return started;
}
