/*
 * Carries out small file-system changes, each reporting success or failure through doOp. Creations
 * and renames append their rollback record only after the operation succeeded, so undoing never
 * touches a step that did not happen. The delete list turns each plan entry into one delete
 * subtask that tolerates failure, so a file that is already gone does not stop the update.
 */
#include "fastfiletasks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "configuration.h"
#include "rollbackdatalist.h"

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path,
                                                       RollbackDataList* rollback, QObject* parent,
                                                       qreal weight)
    : FastFileOpTaskSpecification(path, rollback, parent, weight) {}

// Recurses up to the nearest existing ancestor and creates downwards from there. With /a present,
// a request for /a/b/c records /a/b and then /a/b/c, so an undo has to take the records in
// reverse.
bool DirCreateTaskSpecification::createDir(const QString& path) {
    const QFileInfo info(path);
    // exists follows links and is false for a dangling one; the isSymLink test catches that case.
    // A link to a directory passes as a directory.
    if (info.exists() || info.isSymLink()) {
        if (info.isDir()) return true;
        emit message(
            QStringLiteral("Could not create dir '%1' because it already exists and is not a dir")
                .arg(path));
        return false;
    }
    const QString parent = info.path();
    // Ends the recursion where no parent is left to create. A bare relative name has the parent
    // "." and is refused too.
    if (parent == QLatin1String(".") || info.isRoot() || parent == path) {
        emit message(QStringLiteral("Could not create dir %1").arg(m_path));
        return false;
    }
    if (!QFileInfo(parent).isDir() && !createDir(parent)) return false;
    if (!QDir(parent).mkdir(info.fileName())) {
        emit message(QStringLiteral("unable to create dir %1").arg(path));
        return false;
    }
    addRollback(RollbackData(RollbackData::DIR_CREATE, path));
    return true;
}

// The stop directory is cleaned because it is later compared as text: "/g/" would never equal
// "/g".
FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool failOnError, const QString& path,
                                                         bool recursive, QObject* parent,
                                                         qreal weight, const QString& stopDir)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight),
      m_failOnError(failOnError),
      m_recursive(recursive),
      m_stopDir(QDir::cleanPath(stopDir)) {}

// Only the first rmdir decides the result. With stop directory /g and path /g/a/b, it removes
// /g/a/b, then /g/a if that is empty, and halts at /g. rmdir refuses a directory with contents,
// which ends the climb early.
bool FileDeleteTaskSpecification::removeDirAndEmptyParents() {
    QString dir = QDir::cleanPath(m_path);
    if (!QDir().rmdir(dir)) return false;
    for (;;) {
        dir = QFileInfo(dir).path();
        if (dir == m_stopDir || QFileInfo(dir).isRoot() || dir == QLatin1String(".")) break;
        // The added slash keeps a sibling such as /gx from passing as inside /g.
        if (!m_stopDir.isEmpty() && !dir.startsWith(m_stopDir + "/")) break;
        if (!QDir().rmdir(dir)) break;
    }
    return true;
}

bool FileDeleteTaskSpecification::doOp() {
    const QFileInfo info(m_path);
    bool removed = false;
    // A link to a directory is handled as a file, so the link goes and its target stays. A missing
    // path also lands here and counts as not removed.
    if (!info.isDir() || info.isSymLink()) {
        removed = QFile::remove(m_path);
        qDebug() << "Deleted file" << m_path << (removed ? "true" : "false");
        if (removed) emit message(QStringLiteral("Deleted file '%1'").arg(m_path));
    } else if (!m_recursive) {
        removed = removeDirAndEmptyParents();
        qDebug() << "Deleted directory" << m_path << (removed ? "true" : "false");
        if (removed) emit message(QStringLiteral("Deleted directory '%1'").arg(m_path));
    } else {
        removed = treeremoval::removeTree(m_path, m_beforeDescent);
        qDebug() << "Recursively deleted directory" << m_path << (removed ? "true" : "false");
        if (removed) emit message(QStringLiteral("Recursively deleted directory '%1'").arg(m_path));
    }
    if (!removed && m_failOnError) {
        emit message(QStringLiteral("Could not delete '%1'").arg(m_path));
        return false;
    }
    return true;
}

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString& oldPath,
                                                         const QString& newPath,
                                                         RollbackDataList* rollback,
                                                         QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(newPath, rollback, parent, weight), m_oldPath(oldPath) {}

bool FileRenameTaskSpecification::doOp() {
    const QFileInfo target(m_path);
    // mkdir makes one level only; if more levels are missing, the rename below fails.
    if (!target.dir().exists()) QDir().mkdir(target.path());
    // QFile::rename does not overwrite, so an existing target ends in the failure message.
    if (QFile::rename(m_oldPath, m_path)) {
        addRollback(RollbackData(RollbackData::FILE_RENAME, m_oldPath, m_path));
        return true;
    }
    emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(m_oldPath, m_path));
    return false;
}

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(const QList<DeleteEntry>* list,
                                                                 Configuration* config,
                                                                 QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_List(list), m_Config(config) {}

void FileDeleteListTaskSpecification::execute() {
    emit message(QStringLiteral("Starting deleting files"));
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart() {
    const QString installDir = m_Config->installDir();
    // Four entries get 0.25 each; the test for an empty list avoids dividing by zero.
    const qreal weight = m_List->isEmpty() ? 0 : 1.0 / m_List->size();
    for (const DeleteEntry& entry : *m_List)
        addSubtask(new FileDeleteTaskSpecification(false, installDir + "/" + entry.name,
                                                   entry.recursive, this, weight, installDir));
    setState(TASK_RUNNING);
    startSubtasks();
}

void FileDeleteListTaskSpecification::reset() {
    releaseSubtasks();
    TaskSpecification::reset();
}
