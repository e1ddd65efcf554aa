// The undo log of a file step: changes in the order they happened.
#pragma once

#include <QList>

#include "rollbackdata.h"

class RollbackDataList : public QList<RollbackData> {
public:
    // Undoes and removes every record, newest first; a failed undo does not stop the rest.
    // True when every undo succeeded (also for an empty list).
    bool rollback(QObject* receiver);
};
