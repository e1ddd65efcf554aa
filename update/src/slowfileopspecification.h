// Common base of the copy, patch and unpack steps: an asynchronous task with a source, an
// optional patch and a destination. A written destination is recorded for rollback before the
// task reports finished; a failure sends failureText first.
#pragma once

#include <QString>

#include "asynctaskspecification.h"

class RollbackDataList;

class SlowFileOpSpecification : public ASyncTaskSpecification {
    Q_OBJECT
public:
    SlowFileOpSpecification(const QString& failureText, RollbackDataList* rollback,
                            const QString& src, const QString& dst, QObject* parent, qreal weight);
    SlowFileOpSpecification(const QString& failureText, RollbackDataList* rollback,
                            const QString& src, const QString& patch, const QString& dst,
                            QObject* parent, qreal weight);

    void runDone(bool ok) override;

protected:
    RollbackDataList* m_rollback;
    QString m_src;
    QString m_patch;
    QString m_dst;
    QString m_failureText;
};
