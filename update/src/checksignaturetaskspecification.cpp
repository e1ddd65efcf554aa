/*
 * Wraps a CheckSigFunc as a task: createFunc supplies the work, and runDone turns its result into
 * the checkDone signal followed by the task's end state. Listeners of checkDone therefore run
 * before the task is marked finished or failed.
 */
#include "checksignaturetaskspecification.h"

#include <QDebug>
#include <QFile>

#include "checksigfunc.h"

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString& filePath,
                                                                 const QString& expectedHash,
                                                                 bool failOnMismatch,
                                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight),
      m_FilePath(filePath),
      m_ExpectedHash(expectedHash),
      m_FailOnMismatch(failOnMismatch) {}

ASyncFunc* CheckSignatureTaskSpecification::createFunc() {
    return new CheckSigFunc(m_FilePath, m_ExpectedHash);
}

void CheckSignatureTaskSpecification::runDone(bool ok) {
    if (state() != TASK_RUNNING) return;  // cancelled meanwhile
    if (ok) {
        emit checkDone(true, this);
        setFinished();
        return;
    }
    qDebug() << "Signature check failed for" << m_FilePath;
    emit message(QStringLiteral("Signature check failed for %1").arg(m_FilePath));
    // The removal comes before checkDone, so a slot that reacts to the failed check does not run
    // ahead of it.
    if (m_DeleteOnMismatch) QFile::remove(m_FilePath);
    emit checkDone(false, this);
    if (m_FailOnMismatch)
        setFailed();
    else
        setFinished();
}
