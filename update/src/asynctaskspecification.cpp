/*
 * Ties a task to the worker pool: execute creates the func, connects it and hands it to a job, and
 * queued signals bring progress and result back to this object's thread, where the state changes.
 */
#include "asynctaskspecification.h"

#include <QThreadPool>

#include "asyncfunc.h"
#include "asyncrun.h"

ASyncTaskSpecification::ASyncTaskSpecification(QObject* parent, qreal weight)
    : TaskSpecification(parent, weight) {}

void ASyncTaskSpecification::execute() {
    ASyncFunc* func = createFunc();
    connectFunc(func);
    // Started only after connecting, or a quick func could emit its result unheard. Setting the
    // state afterwards is early enough, since a queued result waits for the event loop.
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
    setState(TASK_RUNNING);
}

void ASyncTaskSpecification::reset() {
    // This blocks the caller, so results emitted meanwhile stay queued until its event loop runs
    // again.
    QThreadPool::globalInstance()->waitForDone();
    TaskSpecification::reset();
}

void ASyncTaskSpecification::connectFunc(ASyncFunc* func) {
    connect(func, &ASyncFunc::runResult, this, &ASyncTaskSpecification::onRunResult,
            Qt::QueuedConnection);
    connect(func, &ASyncFunc::message, this, &TaskSpecification::message, Qt::QueuedConnection);
    connect(func, &ASyncFunc::error, this, &TaskSpecification::error, Qt::QueuedConnection);
    connect(func, &ASyncFunc::progress, this, &ASyncTaskSpecification::onProgress,
            Qt::QueuedConnection);
}

void ASyncTaskSpecification::runDone(bool ok) {
    if (state() != TASK_RUNNING) return;
    if (ok)
        setFinished();
    else
        setFailed();
}

void ASyncTaskSpecification::onRunResult(bool res) {
    runDone(res);
}

void ASyncTaskSpecification::onProgress(qreal progress) {
    setProgress(progress);
}
