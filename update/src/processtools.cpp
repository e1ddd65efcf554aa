#include "processtools.h"

#include <QDebug>
#include <QFileInfo>
#include <QProcess>

#include "configuration.h"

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
    return QProcess::startDetached(path, args, dir);
}
