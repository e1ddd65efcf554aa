// A leaf whose work runs on the process-wide worker pool and reports back by queued signals.
#pragma once

#include "taskspecification.h"

class ASyncFunc;

class ASyncTaskSpecification : public TaskSpecification {
    Q_OBJECT
public:
    ASyncTaskSpecification(QObject* parent, qreal weight);

    void execute() override;
    // Waits until the whole pool is idle (not only this task's job), then resets.
    void reset() override;

    // A new func holding this task's inputs.
    virtual ASyncFunc* createFunc() = 0;
    virtual void connectFunc(ASyncFunc* func);
    // Ignored unless running: finished when ok, else failed.
    virtual void runDone(bool ok);

protected slots:
    void onRunResult(bool res);
    void onProgress(qreal progress);
};
