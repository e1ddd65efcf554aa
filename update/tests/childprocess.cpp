/*
 * Forks and reaps a child for a test, turning its wait status into a ChildEnd, and bind-mounts
 * paths inside a mount namespace that the calling process enters on the first request.
 */
#include "childprocess.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

namespace testsupport {

ChildEnd runInChild(const std::function<int()>& body) {
    ChildEnd end;
    const pid_t pid = ::fork();
    if (pid < 0) return end;
    if (pid == 0) ::_exit(body());
    int status = 0;
    // A signal handler can interrupt the wait before the child ends, so EINTR tries again; another
    // error returns the default ChildEnd.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return end;
    }
    end.exited = WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

bool bindMountInOwnNamespace(const QString& source, const QString& target) {
    static bool entered = false;
    if (!entered) {
        // Private propagation has to be set before the bind mount, as mounts inherited as shared
        // would pass it back to the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        entered = true;
    }
    return ::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(),
                   nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace testsupport
