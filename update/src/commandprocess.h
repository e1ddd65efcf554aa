// A child process that ends with the run that started it: an install command. It runs in a
// process group of its own and gets SIGKILL when the thread that started it ends (so also when
// the whole updater is killed); once the program itself has ended, or when this object goes
// while it runs, its group is killed, so nothing it started runs on after it. The descriptors
// named at construction are inherited by the program and everything it starts, so a leftover
// the kills cannot reach (one whose starter was killed with the updater, or that left the
// group) still holds the locks of the run it belongs to. Use from one thread, which must not
// end while the program runs.
#pragma once

#include <sys/types.h>

#include <QProcess>
#include <QVector>

class CommandProcess : public QProcess {
public:
    // inherited: descriptors of this process (close-on-exec ones included) that the program
    // gets; -1 entries are ignored.
    explicit CommandProcess(const QVector<int>& inherited);
    ~CommandProcess() override;

    // Kills what is left of the program's group once the program itself has ended; harmless
    // when nothing is left.
    void endGroup();

protected:
    // In the child, before the program starts.
    void setupChildProcess() override;

private:
    QVector<int> m_inherited;
    pid_t m_parent;
    pid_t m_group = 0;
};
