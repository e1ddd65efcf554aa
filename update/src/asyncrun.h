// Pool job that owns one ASyncFunc, runs it and reports its result through runResult.
#pragma once

#include <QRunnable>

class ASyncFunc;

class ASyncRun : public QRunnable {
public:
    explicit ASyncRun(ASyncFunc* func);
    ~ASyncRun() override;
    void run() override;

private:
    ASyncFunc* m_func;
};
