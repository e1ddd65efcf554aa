// The run record: section [current] of update.ini in the updater directory, which ties a run
// to its target version, temporary directory and client install directory, so that an
// interrupted run can be continued and the updater phase can hand the run to the client phase.
//
// Others may add names to that directory (an install left open by a recursive chmod, or on a file
// system that cannot narrow modes), so an update.ini is only used as a plain file with one name
// owned by this process's user, by the directory's owner or by root, read through one open that
// follows no link and does not wait (a FIFO cannot hold a run), and is only ever written by
// renaming a new file over the name (a link there is replaced, never followed). The INI text is
// read and written by QSettings on copies in a private directory in the temporary directory, and
// a text it wrote is read back and parsed anew before it is put in place: a file is replaced only
// by a text that holds the settings meant. A record written into another user's directory by
// root is given to that directory's owner, with a mode that lets no one else write it. Lines
// that are no setting are left out: lines QSettings cannot parse, a line that begins with '#'
// (with or without '='), a name with a NUL, and a key QSettings does not store under that name
// (an empty key, or one with an empty name before, between or after its slashes). So is a
// setting whose value QSettings writes as text it reads as another value. The written text is
// checked to its end: one cut short is a failed write, never taken for a setting left out.
// GUI thread only.
#pragma once

#include <QString>
#include <QVariantMap>

class UpdateIniData {
public:
    // The updater directory's update.ini.
    static QString iniPath();

    // Reads the record; out-parameters may be null. True when the record is valid: a numeric
    // version, a type, and a dir that exists. Out-parameters are untouched otherwise, also when
    // the file is not one this run may use.
    static bool get(int* version, QString* type, QString* dir, QString* hw3dir);

    // Writes the record, with the file's other settings; a line of the file that is no setting,
    // or whose value does not read back the same, is left out. Where the settings with the record
    // would be over 1 MiB, the file is put aside (update.ini.stale.<random>) and the record starts
    // a new one. False when the file could not be written or is not one this run may use (then it
    // is left as it is), with *why (may be null) a clause that says why: it names the temporary
    // directory where that is what lacks room for the working copies.
    static bool modify(int version, const QString& dir, const QString& hw3dir, const QString& type,
                       QString* why = nullptr);

    // The sentence that tells the user that the record could not be written to path, with why a
    // clause as modify and modifyTempIni give it.
    static QString notWrittenText(const QString& path, const QString& why);

    // Writes the hand-over file <dir>/update.ini for the client phase: the record with type
    // client_linux_amd64, plus the [update] and [Channel] settings of the updater file. False,
    // with *why as for modify, when there is no valid record or the file could not be written.
    static bool modifyTempIni(const QString& dir, QString* why = nullptr);

    // True when sessionDir's own update.ini (the hand-over file) records sessionDir itself as
    // a session of the client in installDir; paths are compared in canonical form, and a path
    // that does not exist matches nothing.
    static bool recordsSession(const QString& sessionDir, const QString& installDir);

    // Drops the record; the file itself goes only when no other setting is left in it. False,
    // with the file as it was, when it could not be read or written.
    static bool removeRecord();

    // Every setting of the update.ini at path ("group/key"), as QSettings gives them (lines that
    // are no setting give none); none when there is no file this run may use there or it cannot
    // be read.
    static QVariantMap settings(const QString& path);

    // Makes the updater file one this run may use and that others may not write, before the run
    // reads its record. A plain file this run may read but that is another user's (root's file in
    // this user's installation) or that others may write is replaced by a copy of its content, the
    // installation's owner's where this run may give it away, with its mode less the write bits
    // of group and others and with read and write for its owner. What no run may take as its
    // record is put aside as update.ini.stale.<random> (a name no one can take in advance) and
    // the run starts a fresh file, without the settings that were in it: a link, a FIFO or a file
    // another user put there, a file this run cannot read, one with a second name or over 1 MiB
    // (the owner's too), and one with content in which not one line is a setting (comments,
    // section headers, blank lines, a text in UTF-16). An empty file is used. The owner's own link,
    // FIFO or directory is left to fail the record's write. Call only while this run holds the
    // installation's lock, which every run takes before it writes there: the file is then no live
    // run's. False, with *why a sentence for the user, when what is there can neither be used nor
    // put aside, or the copy could not be made.
    static bool makeOwn(QString* why);
};
