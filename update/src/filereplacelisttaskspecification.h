// The install step of a client update: creates the missing destination directories, then
// replaces the planned files two at a time. Owns the rollback list of the whole step: when
// anything fails or the user cancels, every recorded change is undone newest first, so the
// install directory is as before. After success the backups of replaced files are dropped.
#pragma once

#include <QList>

#include "composedtaskspecification.h"
#include "rollbackdatalist.h"
#include "updateplan.h"

class Configuration;

class FileReplaceListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    // The lists are the plan's, read when this task executes; not owned.
    FileReplaceListTaskSpecification(const QList<ReplaceEntry>* replacements,
                                     const QList<DeleteEntry>* deletions, Configuration* config,
                                     QObject* parent, qreal weight);

    void execute() override;
    void reset() override;
    void subtasksDone() override;

    const RollbackDataList& rollbackList() const { return m_Rollback; }

private:
    int makeDirCreateTasks();
    void makeReplaceTasks(int dirTasks);
    void dropBackups();

    const QList<ReplaceEntry>* m_Replacements;
    const QList<DeleteEntry>* m_Deletions;
    RollbackDataList m_Rollback;
    Configuration* m_Config;
};
