/*
 * Schedules a list of subtasks and folds their results into one state. Each subtask moves from
 * m_pending to m_running to m_done, while m_all keeps the whole set for progress, statistics,
 * cancelling and the final verdict. Every startNextTask signal is a permit to start one subtask:
 * startSubtasks hands out the first ones and each finished subtask hands out another. When nothing
 * runs and nothing more may start, subtasksDone ends the composite once.
 */
#include "composedtaskspecification.h"

#include <algorithm>

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, QObject* parent, qreal weight)
    : TaskSpecification(parent, weight), m_maxParallel(maxParallel) {
    // Starting always goes through the event loop, so subtasks that end synchronously never
    // nest calls.
    connect(this, &ComposedTaskSpecification::startNextTask, this,
            &ComposedTaskSpecification::onStartNextTask, Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification() {
    releaseSubtasks();
}

void ComposedTaskSpecification::addSubtask(TaskSpecification* child) {
    m_all.append(child);
    m_pending.append(child);
    connectSubtask(child);
    // The argument is ignored; the slot recomputes the sum over all subtasks, now including the
    // new one.
    onUpdateProgress(0);
}

void ComposedTaskSpecification::connectSubtask(TaskSpecification* child) {
    connect(child, &TaskSpecification::finished, this,
            &ComposedTaskSpecification::onSubTaskFinished);
    connect(child, &TaskSpecification::canceled, this,
            &ComposedTaskSpecification::onSubTaskCanceled);
    connect(child, &TaskSpecification::error, this, &TaskSpecification::error);
    connect(child, &TaskSpecification::updateProgress, this,
            &ComposedTaskSpecification::onUpdateProgress);
    connect(child, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(this, &TaskSpecification::otherTaskCancelled, child,
            &TaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::startSubtasks() {
    setState(TASK_RUNNING);
    // With a limit of 6, ten pending subtasks get 6 permits and four get 4; later permits come
    // only from finished subtasks, so the limit holds.
    const int n = std::min(static_cast<int>(m_pending.size()), m_maxParallel);
    // Without a permit no slot would ever run to report the end, so it is reported here; for an
    // empty list aggregateState gives TASK_FINISHED.
    if (n == 0) {
        subtasksDone();
        return;
    }
    for (int i = 0; i < n; ++i) emit startNextTask();
}

void ComposedTaskSpecification::onStartNextTask() {
    // A permit that finds nothing to start lapses while siblings still run. If the last two
    // subtasks finish before their queued permits arrive, both permits find m_running empty, and
    // m_doneReported lets only the first report the end.
    if (!m_pending.isEmpty() && !m_subtaskCancelled && !isCancelRequested()) {
        TaskSpecification* next = m_pending.takeFirst();
        // Must come before execute(): a subtask that ends synchronously is taken out of m_running
        // by its end handler during that call.
        m_running.append(next);
        next->execute();
    } else if (m_running.isEmpty() && !m_doneReported) {
        m_doneReported = true;
        subtasksDone();
    }
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification* child) {
    m_running.removeOne(child);
    m_done.append(child);
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification* child) {
    m_running.removeOne(child);
    m_done.append(child);
    // Only the first cancelled subtask informs the siblings. The flag is set before the signal
    // goes out, so permits already queued start nothing more.
    if (!m_subtaskCancelled) {
        m_subtaskCancelled = true;
        // Under a cancel every running sibling is being cancelled too; telling them that a
        // sibling ended would make them fail instead.
        if (!isCancelRequested()) emit otherTaskCancelled(child);
    }
    // A cancelled subtask hands out no permit, so the end has to be detected here when it was the
    // last one running; subtasks still pending are left unstarted.
    if (m_running.isEmpty() && !m_doneReported) {
        m_doneReported = true;
        subtasksDone();
    }
}

void ComposedTaskSpecification::onUpdateProgress(qreal) {
    qreal sum = 0;
    for (const TaskSpecification* child : m_all) sum += child->progress();
    setProgress(sum);
}

void ComposedTaskSpecification::subtasksDone() {
    switch (aggregateState()) {
        case TASK_CANCELED:
            setCanceled();
            break;
        case TASK_FINISHED:
            setFinished();
            break;
        default:
            setFailed();
            break;
    }
}

// One failure decides at once: finished, cancelled and failed together give TASK_FAILED. Subtasks
// that never started prevent TASK_FINISHED, and then a requested cancel gives TASK_CANCELED. The
// final TASK_RUNNING means that no verdict fits, which subtasksDone treats as a failure.
int ComposedTaskSpecification::aggregateState() const {
    bool anyCanceled = false;
    bool allFinished = true;
    for (const TaskSpecification* child : m_all) {
        if (child->state() == TASK_FAILED) return TASK_FAILED;
        if (child->state() == TASK_CANCELED) anyCanceled = true;
        if (child->state() != TASK_FINISHED) allFinished = false;
    }
    if (anyCanceled) return TASK_CANCELED;
    if (allFinished) return TASK_FINISHED;
    if (isCancelRequested()) return TASK_CANCELED;
    if (m_subtaskCancelled) return TASK_FAILED;
    return TASK_RUNNING;
}

void ComposedTaskSpecification::cancel() {
    TaskSpecification::cancel();
    if (state() != TASK_RUNNING) return;
    for (TaskSpecification* child : m_all) child->cancel();
}

void ComposedTaskSpecification::getDownloadStats(qint64* received, qint64* total,
                                                 qint64* sinceLastPoll, bool* active) {
    *active = false;
    // The counters are added to, not set, so the caller must zero them first. A subtask whose
    // total is still 0 adds to the recent bytes only, which keeps received and total over the same
    // set of files.
    for (TaskSpecification* child : m_all) {
        qint64 childReceived = 0, childTotal = 0, childSince = 0;
        bool childActive = false;
        child->getDownloadStats(&childReceived, &childTotal, &childSince, &childActive);
        if (childActive) *active = true;
        *sinceLastPoll += childSince;
        if (childTotal != 0) {
            *received += childReceived;
            *total += childTotal;
        }
    }
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification* other) {
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::reset() {
    for (TaskSpecification* child : m_all) child->reset();
    // Copying m_all restores the order in which the subtasks were added.
    m_pending = m_all;
    m_running.clear();
    m_done.clear();
    m_subtaskCancelled = false;
    m_doneReported = false;
    TaskSpecification::reset();
}

void ComposedTaskSpecification::releaseSubtasks() {
    for (TaskSpecification* child : m_all) {
        // deleteLater leaves the subtask alive until the event loop runs, so its signals are cut
        // first; otherwise a late one would reach handlers whose lists no longer hold it.
        disconnect(child, nullptr, this, nullptr);
        child->deleteLater();
    }
    m_all.clear();
    m_pending.clear();
    m_running.clear();
    m_done.clear();
}
