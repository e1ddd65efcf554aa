// Installs one planned file into the client's install directory: an existing file is first
// moved aside to its backup (recorded as a rename), then the new file is written at the free
// path by a copy, an unpack or a patch (recorded as a created file), and unpacked or patched
// results are checked against the planned digest. Its records reach the list's rollback list
// only when the whole replacement succeeded; on failure it undoes its own changes at once, so
// the old file is back byte for byte. GUI thread; the file work runs on the worker pool.
#pragma once

#include <QStringList>

#include "composedtaskspecification.h"
#include "rollbackdatalist.h"
#include "updateplan.h"

class Configuration;

class FileReplaceTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    FileReplaceTaskSpecification(const ReplaceEntry& entry, RollbackDataList* listRecords,
                                 Configuration* config, QObject* parent, qreal weight);

    void execute() override;
    void reset() override;
    void subtasksDone() override;
    void makeSubtasksAndStart();

    // Client programs, the start script, the updater and shared libraries get mode 0755.
    static void setExecutablePermissions(const QString& path);
    // Where an installed file waits while its replacement is written.
    static QString backupPath(const QString& installedFile);
    // After an interrupted run: a backup without its file is put back; a backup beside a
    // complete file is dropped. Safe to call for any path.
    static void recoverInterruptedReplacement(const QString& installedFile);
    // The installed files below installDir whose backup is still there: a replacement of them
    // was interrupted and the install is part old, part new. Links are not followed.
    static QStringList interruptedReplacements(const QString& installDir);

private:
    bool prepare(const QString& src, const QString& dst, const QString& patchFile);

    ReplaceEntry m_Entry;
    RollbackDataList* m_ListRecords;
    RollbackDataList m_OwnRecords;
    Configuration* m_Config;
};
