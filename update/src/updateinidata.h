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

    // Makes the updater file this user's own when it is another user's that this process may
    // not write but, as the directory is its own, may replace: the file a killed run of root
    // left in this user's installation, say, which would otherwise stop every run of its owner.
    // A copy of its content with its permission bits takes its place in one step (ownfile), so
    // the settings it holds stay and its record is then dropped or rewritten as any other. Call
    // only while this run holds the installation's lock, which every run takes before it writes
    // there: the file is then no live run's. True when the file is this user's to write now or
    // there is none; false when it could not be read or replaced (it is then left as it was).
    static bool makeOwn();
};
