/*
 * Puts a set of new files in place as one step that is either kept or undone. Directory tasks are
 * added ahead of the replacements, and both kinds record into the shared m_Rollback. When the
 * subtasks are done, that list is rolled back or its backups are dropped, before the base class
 * handles the end.
 */
#include "filereplacelisttaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>

#include "configuration.h"
#include "fastfiletasks.h"
#include "filereplacetaskspecification.h"

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(
    const QList<ReplaceEntry>* replacements, const QList<DeleteEntry>* deletions,
    Configuration* config, QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight),
      m_Replacements(replacements),
      m_Deletions(deletions),
      m_Config(config) {}

void FileReplaceListTaskSpecification::execute() {
    emit message(QStringLiteral("Starting file updates"));
    makeReplaceTasks(makeDirCreateTasks());
    setState(TASK_RUNNING);
    startSubtasks();
}

int FileReplaceListTaskSpecification::makeDirCreateTasks() {
    const QDir install(m_Config->installDir());
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry& entry : *m_Replacements) {
        const QString dir = QFileInfo(install.filePath(entry.destName())).path();
        if (seen.contains(dir)) continue;
        seen.insert(dir);
        if (!QFileInfo::exists(dir)) missing << dir;
    }
    // Sorting puts a parent before its children, as "a" sorts before "a/b".
    std::sort(missing.begin(), missing.end());
    for (const QString& dir : missing)
        addSubtask(new DirCreateTaskSpecification(dir, &m_Rollback, this, 0.1 / missing.size()));
    return missing.size();
}

void FileReplaceListTaskSpecification::makeReplaceTasks(int dirTasks) {
    if (m_Replacements->isEmpty()) return;
    // With two missing directories and ten files, the directories get 0.05 each and the files 0.09
    // each, 1 in total.
    const qreal weight = (dirTasks > 0 ? 0.9 : 1.0) / m_Replacements->size();
    for (const ReplaceEntry& entry : *m_Replacements)
        addSubtask(new FileReplaceTaskSpecification(entry, &m_Rollback, m_Config, this, weight));
}

void FileReplaceListTaskSpecification::subtasksDone() {
    if (aggregateState() != TASK_FINISHED) {
        emit message(QStringLiteral("rolling back file updates"));
        m_Rollback.rollback(this);
    } else {
        dropBackups();
    }
    ComposedTaskSpecification::subtasksDone();
}

// Only rename records have a file to remove; created directories stay.
void FileReplaceListTaskSpecification::dropBackups() {
    // Once every file is in place nothing is undone any more: the backups can go, and the
    // records with them, so that no later undo touches the new files.
    for (const RollbackData& record : m_Rollback)
        if (record.op == RollbackData::FILE_RENAME) QFile::remove(record.path);
    m_Rollback.clear();
}

void FileReplaceListTaskSpecification::reset() {
    releaseSubtasks();
    // After a successful run the list is already empty, so a reset leaves the new files alone.
    m_Rollback.rollback(this);
    TaskSpecification::reset();
}
