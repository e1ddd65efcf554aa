// The quick file steps, done on the GUI thread inside execute: create a directory with its
// missing parents, delete a file or directory, rename a file; and the delete step of a client
// update. Creations and renames are recorded for rollback; deletions cannot be undone.
#pragma once

#include <QList>
#include <utility>

#include "composedtaskspecification.h"
#include "fastfileoptaskspecification.h"
#include "treeremoval.h"
#include "updateplan.h"

class Configuration;

class DirCreateTaskSpecification : public FastFileOpTaskSpecification {
    Q_OBJECT
public:
    DirCreateTaskSpecification(const QString& path, RollbackDataList* rollback, QObject* parent,
                               qreal weight);
    bool doOp() override { return createDir(m_path); }
    // True when the directory exists afterwards; records every level it created.
    bool createDir(const QString& path);
};

class FileDeleteTaskSpecification : public FastFileOpTaskSpecification {
    Q_OBJECT
public:
    // A non-recursive directory delete also removes parents left empty, up to but never
    // including stopDir. A recursive one goes through treeremoval: it follows no link, crosses
    // no mount and fails when anything stayed.
    FileDeleteTaskSpecification(bool failOnError, const QString& path, bool recursive,
                                QObject* parent, qreal weight, const QString& stopDir = QString());
    bool doOp() override;
    // For tests: called before the recursive removal descends into a subdirectory.
    void setBeforeDescent(treeremoval::BeforeDescent beforeDescent) {
        m_beforeDescent = std::move(beforeDescent);
    }

private:
    bool removeDirAndEmptyParents();

    bool m_failOnError;
    bool m_recursive;
    QString m_stopDir;
    treeremoval::BeforeDescent m_beforeDescent;
};

class FileRenameTaskSpecification : public FastFileOpTaskSpecification {
    Q_OBJECT
public:
    FileRenameTaskSpecification(const QString& oldPath, const QString& newPath,
                                RollbackDataList* rollback, QObject* parent, qreal weight);
    bool doOp() override;

private:
    QString m_oldPath;
};

class FileDeleteListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    // The list is the plan's, read when this task executes; not owned.
    FileDeleteListTaskSpecification(const QList<DeleteEntry>* list, Configuration* config,
                                    QObject* parent, qreal weight);
    void execute() override;
    void reset() override;
    void makeSubtasksAndStart();

private:
    const QList<DeleteEntry>* m_List;
    Configuration* m_Config;
};
