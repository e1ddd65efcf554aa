// The run record: section [current] of update.ini in the updater directory, which ties a run
// to its target version, temporary directory and client install directory, so that an
// interrupted run can be continued and the updater phase can hand the run to the client phase.
#pragma once

#include <QString>

class UpdateIniData {
public:
    // The updater directory's update.ini.
    static QString iniPath();

    // Reads the record; out-parameters may be null. True when the record is valid: a numeric
    // version, a type, and a dir that exists. Out-parameters are untouched otherwise.
    static bool get(int* version, QString* type, QString* dir, QString* hw3dir);

    // Writes the record; false when the file could not be written.
    static bool modify(int version, const QString& dir, const QString& hw3dir, const QString& type);

    // Writes the hand-over file <dir>/update.ini for the client phase: the record with type
    // client_linux_amd64, plus the [update] and [Channel] settings of the updater file. False
    // when there is no valid record or the file could not be written.
    static bool modifyTempIni(const QString& dir);

    // True when sessionDir's own update.ini (the hand-over file) records sessionDir itself as
    // a session of the client in installDir; paths are compared in canonical form, and a path
    // that does not exist matches nothing.
    static bool recordsSession(const QString& sessionDir, const QString& installDir);

    // Drops the record; the file itself goes only when nothing else is left in it.
    static bool removeRecord();
};
