// Hands over at the end of a run: starts the client's start script or the new updater,
// detached, so that they outlive this process.
#pragma once

#include <QString>
#include <QStringList>

class ProcessTools {
public:
    // Starts <clientDir>/hw3client_runscript.sh in clientDir; false when it could not start.
    static bool startHw3Client(const QString& clientDir);
    // Starts <dir>/update with args in dir, handing it this run's installation and session
    // locks; false when it is missing or could not start.
    static bool startClientUpdater(const QString& dir, const QStringList& args);
};
