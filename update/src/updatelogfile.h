// The process-wide log sink. Logging is on only when "hw3_update_log" exists in the temporary
// directory at first use; each run then writes one new dated file below
// <temp>/hollerwire_update_log/. Without the marker nothing is written anywhere.
#pragma once

#include <QMutex>
#include <QString>
#include <QTextStream>
#include <QtGlobal>

class QFile;

class UpdateLogFile {
public:
    // Created on first call (reads the marker, opens the file) and never destroyed.
    static UpdateLogFile* instance();

    static bool loggingEnabled() { return s_loggingEnabled; }

    // Writes one complete line and flushes it; lines from several threads never interleave.
    void write(const char* level, const QString& message);
    // Flushes and closes the file (end of a normal run).
    void close();
    // The path of the open log file, empty when logging is off.
    QString path() const;

private:
    UpdateLogFile();

    static bool s_loggingEnabled;

    QFile* file = nullptr;
    QString m_path;
    QTextStream stream;
    QMutex m_lock;
};

// Installed as the process's message handler before the application object exists.
void updateMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);

// Sends the protocol-buffer library's own log lines through the updater's log, so that like
// every other message they reach nothing but the log file, and that only with the marker.
// Call once at start-up, after updateMessageHandler is installed.
void routeProtobufLogToUpdateLog();
