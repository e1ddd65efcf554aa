// The work of one asynchronous task. Created on the GUI thread, run and deleted on a thread of
// the process-wide pool; it holds copies of its inputs or pointers to data that outlives it.
#pragma once

#include <QObject>
#include <QString>

class ASyncFunc : public QObject {
    Q_OBJECT
public:
    ASyncFunc();
    // Runs on a pool thread; true when the work succeeded.
    virtual bool run() = 0;

signals:
    void runResult(bool res);
    void message(const QString& message);
    void error(const QString& message);
    void progress(qreal progress);
};
