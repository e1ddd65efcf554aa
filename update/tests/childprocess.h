// Test code run in a forked child process, for what the test process itself must not do or
// suffer: lower its own limits, enter a mount namespace of its own, be killed part way.
#pragma once

#include <QString>
#include <functional>

namespace testsupport {

// How a child ended.
struct ChildEnd {
    bool exited = false;  // false: a signal ended it, or it could not be forked (signal 0)
    int status = -1;      // its exit status when exited
    int signal = 0;       // the signal that ended it otherwise
};

// Exit status of a child that could not make what its test needs (a namespace, a mount, a
// limit); the test then skips.
const int kChildCannot = 77;

// Forks; the child runs body and ends with _exit(body()), running none of the parent's exit
// handlers. Call it from the test's own thread with no other thread of the process working:
// the child has only a copy of the calling thread. Waits for the child.
ChildEnd runInChild(const std::function<int()>& body);

// For a child: moves it into a mount namespace of its own (with private propagation, so
// nothing reaches the parent's) and bind-mounts source onto target there. False when this
// machine does not allow it (no CAP_SYS_ADMIN, for one).
bool bindMountInOwnNamespace(const QString& source, const QString& target);

}  // namespace testsupport
