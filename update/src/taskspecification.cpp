/*
 * Keeps the state, weighted progress and cancel flag of a task and announces changes by signals.
 * The base sets the idle and end states itself; TASK_RUNNING has to come from a subclass through
 * setState.
 */
#include "taskspecification.h"

TaskSpecification::TaskSpecification(QObject* parent, qreal weight)
    : QObject(parent), m_weight(weight) {}

void TaskSpecification::reset() {
    m_cancel = false;
    m_state = TASK_IDLE;
    m_progress = 0;
    emit updateProgress(0);
}

void TaskSpecification::getDownloadStats(qint64* received, qint64* total, qint64* sinceLastPoll,
                                         bool* active) {
    *received = 0;
    *total = 0;
    *sinceLastPoll = 0;
    *active = false;
}

void TaskSpecification::cancel() {
    m_cancel = true;
}

void TaskSpecification::handleOtherTaskCancelled(TaskSpecification*) {}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification* other) {
    // The cancelled task itself and tasks that are not running ignore the notice.
    if (other != this && m_state == TASK_RUNNING) handleOtherTaskCancelled(other);
}

void TaskSpecification::setProgress(qreal fraction) {
    // With weight 4, a fraction of 0.25 gives progress 1.
    m_progress = fraction * m_weight;
    emit updateProgress(m_progress);
}

void TaskSpecification::setFinished() {
    // State and progress are set before the signals, so connected slots already read the final
    // values.
    m_state = TASK_FINISHED;
    m_progress = m_weight;
    emit updateProgress(m_weight);
    emit finished(this);
}

void TaskSpecification::setFailed() {
    m_state = TASK_FAILED;
    emit canceled(this);
}

void TaskSpecification::setCanceled() {
    m_state = TASK_CANCELED;
    emit canceled(this);
}
