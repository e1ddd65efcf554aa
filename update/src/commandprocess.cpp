#include "commandprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

CommandProcess::CommandProcess(const QVector<int>& inherited)
    : m_inherited(inherited), m_parent(::getpid()) {
    connect(this, &QProcess::started, this, [this] { m_group = static_cast<pid_t>(processId()); });
}

CommandProcess::~CommandProcess() {
    if (state() != QProcess::NotRunning) endGroup();
}

void CommandProcess::endGroup() {
    // The group keeps the leader's number while any member lives, so the number names no one
    // else's group here.
    if (m_group > 0) ::kill(-m_group, SIGKILL);
}

void CommandProcess::setupChildProcess() {
    // Only async-signal-safe calls here: this runs between fork and exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The updater died before the death signal was armed: nothing would end the program.
    if (::getppid() != m_parent) ::_exit(127);
    for (const int fd : m_inherited)
        if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
}
