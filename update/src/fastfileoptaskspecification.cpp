/*
 * Runs the subclass's doOp between the running state and the matching end state, so an operation
 * only has to return true or false; addRollback drops the record when there is no list.
 */
#include "fastfileoptaskspecification.h"

#include "rollbackdatalist.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString& path,
                                                         RollbackDataList* rollback,
                                                         QObject* parent, qreal weight)
    : TaskSpecification(parent, weight), m_rollback(rollback), m_path(path) {}

void FastFileOpTaskSpecification::execute() {
    setState(TASK_RUNNING);
    if (doOp())
        setFinished();
    else
        setFailed();
}

void FastFileOpTaskSpecification::addRollback(const RollbackData& record) {
    if (m_rollback != nullptr) m_rollback->append(record);
}
