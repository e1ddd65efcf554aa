/*
 * Takes each record off the list before trying it, so none is retried.
 */
#include "rollbackdatalist.h"

bool RollbackDataList::rollback(QObject* receiver) {
    bool allUndone = true;
    while (!isEmpty()) {
        const RollbackData record = takeLast();
        // Left of &&, the undo runs even after an earlier failure.
        allUndone = record.rollback(receiver) && allUndone;
    }
    return allUndone;
}
