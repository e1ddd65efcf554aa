// The install step of an updater update: assembles the new updater's files in the session's
// temporary directory (unpacking packed downloads, patching copies of the current files) and
// checks every result against its planned digest, so that the new updater is verified before
// it is started. Then it makes "update" executable, writes the hand-over record for the new
// updater and carries over translations that the new set lacks. It never touches the running
// updater's own files and records nothing.
#pragma once

#include <QList>

#include "composedtaskspecification.h"
#include "updateplan.h"

class Configuration;

class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    // The list is the plan's, read when this task executes; not owned.
    UpdateSelfUnzipTaskSpecification(const QList<ReplaceEntry>* replacements, Configuration* config,
                                     QObject* parent, qreal weight);

    void execute() override { makeSubtasksAndStart(); }
    void reset() override;
    void subtasksDone() override;
    void makeSubtasksAndStart();

private:
    void copyTranslations();

    const QList<ReplaceEntry>* m_Replacements;
    Configuration* m_Config;
    bool m_HandOverFailed = false;
};
