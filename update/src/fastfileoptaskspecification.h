// A leaf that does one quick file-system operation on the calling thread; it ends, with its end
// signals, inside execute.
#pragma once

#include <QString>

#include "taskspecification.h"

class RollbackData;
class RollbackDataList;

class FastFileOpTaskSpecification : public TaskSpecification {
    Q_OBJECT
public:
    // rollback may be null: then nothing is recorded.
    FastFileOpTaskSpecification(const QString& path, RollbackDataList* rollback, QObject* parent,
                                qreal weight);

    void execute() override;
    // True when the operation succeeded.
    virtual bool doOp() = 0;

    void addRollback(const RollbackData& record);

protected:
    RollbackDataList* m_rollback;
    QString m_path;
};
