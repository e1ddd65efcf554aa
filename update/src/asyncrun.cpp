/*
 * Runs the task and emits its result on the pool thread; auto-deletion then frees job and task
 * together.
 */
#include "asyncrun.h"

#include "asyncfunc.h"

ASyncRun::ASyncRun(ASyncFunc* func) : m_func(func) {
    setAutoDelete(true);
}

ASyncRun::~ASyncRun() {
    delete m_func;
}

void ASyncRun::run() {
    emit m_func->runResult(m_func->run());
}
