// Base of every update step: a task started once that reports weighted progress and messages
// and ends finished, failed or cancelled. Failure is a state, never an exception.
#pragma once

#include <QObject>
#include <QString>

class TaskSpecification : public QObject {
    Q_OBJECT
public:
    enum State {
        TASK_IDLE = 0,
        TASK_RUNNING = 1,
        TASK_FINISHED = 2,
        TASK_FAILED = 3,
        TASK_CANCELED = 4
    };

    TaskSpecification(QObject* parent, qreal weight);

    virtual void execute() = 0;
    // Back to TASK_IDLE with progress 0 and the cancel flag cleared.
    virtual void reset();
    // Bytes received, bytes expected, bytes since the previous poll, transfer under way.
    // Callers pass zeroed variables; leaves write, composites add.
    virtual void getDownloadStats(qint64* received, qint64* total, qint64* sinceLastPoll,
                                  bool* active);
    // Only asks: a running leaf goes on until its work ends.
    virtual void cancel();
    virtual void handleOtherTaskCancelled(TaskSpecification* other);

    // progress = fraction x weight, then updateProgress.
    void setProgress(qreal fraction);
    // Progress becomes exactly the weight.
    void setFinished();
    // setFailed and setCanceled both emit canceled and leave progress where it was.
    void setFailed();
    void setCanceled();

    int state() const { return m_state; }
    qreal progress() const { return m_progress; }
    qreal weight() const { return m_weight; }
    bool isCancelRequested() const { return m_cancel; }

signals:
    void finished(TaskSpecification* task);
    void canceled(TaskSpecification* task);
    void error(const QString& errorMessage);
    // Carries the weighted progress, not the bare fraction.
    void updateProgress(qreal doneFrac);
    void message(const QString& message);
    void otherTaskCancelled(TaskSpecification* task);

public slots:
    void onOtherTaskCancelled(TaskSpecification* other);

protected:
    void setState(int state) { m_state = state; }

private:
    bool m_cancel = false;
    const double m_weight;
    double m_progress = 0;
    int m_state = TASK_IDLE;
};
