// Writes one file into place whole or not at all. The bytes go to a new file in the destination's
// directory that has no name while it is written; every write, the sync and the close are checked,
// and only a file that took all of them gets the destination's name. So a full file system, a
// quota or an I/O error ends in a failure with its reason, never in a short or empty file under
// the name, and whatever was at the name before stays as it was. One writer per file, used from
// one thread at a time; no shared state.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "filedescriptor.h"

class WholeFileWriter {
public:
    enum Placing {
        ReplaceExisting,  // the new file takes the name from whatever has it
        KeepExisting      // the new file gets the name only where nothing has it (EEXIST)
    };

    // Opens the new file. It gets the permission bits of a regular file already at path, else
    // 0666 less the umask. A failure shows in error() and makes every later call fail.
    WholeFileWriter(const QString& path, Placing placing);
    // Discards the new file unless commit() succeeded.
    ~WholeFileWriter();
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;

    // Writes all size bytes (short writes are continued); false on the first failure.
    bool write(const char* data, qint64 size);
    // Syncs and closes the new file and gives it the name. False when any step failed, now or
    // before; the name is then as it was and the new file is gone.
    bool commit();

    const QString& path() const { return m_path; }

    // Removes what writers that were killed before their commit left below tree where the file
    // system has no unnamed files: regular files, not links, named exactly as a writer names its
    // new file (".hw3_update_new." and its random characters), of this process's user, of tree's
    // owner or of root, in tree and the directories below it that are not reached through a link.
    // Every other name stays. Returns the paths removed. Call only while no writer works there
    // (a run holds the installation's lock).
    static QStringList removeLeftovers(const QString& tree);
    // errno of the first step that failed; 0 while none did.
    int error() const { return m_error; }
    // The reason of error() as the system words it; empty while none failed.
    QString errorString() const;

private:
    bool fail(int error);
    bool giveName();

    const QString m_path;
    const Placing m_placing;
    FileDescriptor m_fd;
    QByteArray m_named;  // the new file's temporary name where it could not be made unnamed
    bool m_committed = false;
    int m_error = 0;
};
