// An inner node of the task tree: runs its subtasks in the order added, at most maxParallel at
// once. One failed or cancelled subtask stops further starts and cancels the running siblings'
// transfers; the composite then ends through aggregateState.
#pragma once

#include <QList>

#include "taskspecification.h"

class ComposedTaskSpecification : public TaskSpecification {
    Q_OBJECT
public:
    ComposedTaskSpecification(int maxParallel, QObject* parent, qreal weight);
    ~ComposedTaskSpecification() override;

    void reset() override;
    void getDownloadStats(qint64* received, qint64* total, qint64* sinceLastPoll,
                          bool* active) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification* other) override;

    // Reports the end through aggregateState; subclasses act first, then call this.
    virtual void subtasksDone();
    virtual void connectSubtask(TaskSpecification* child);

    void addSubtask(TaskSpecification* child);
    void startSubtasks();
    void releaseSubtasks();
    // A failed subtask wins over a cancelled one, which wins over all finished.
    int aggregateState() const;

    const QList<TaskSpecification*>& subtasks() const { return m_all; }

signals:
    void startNextTask();

protected slots:
    void onStartNextTask();
    void onUpdateProgress(qreal doneFrac);
    void onSubTaskFinished(TaskSpecification* child);
    void onSubTaskCanceled(TaskSpecification* child);

private:
    QList<TaskSpecification*> m_all;
    QList<TaskSpecification*> m_pending;
    QList<TaskSpecification*> m_running;
    QList<TaskSpecification*> m_done;
    int m_maxParallel;
    bool m_subtaskCancelled = false;
    bool m_doneReported = false;
};
