// The mark of an update session in use. The run that works in a session directory holds an
// exclusive flock on the directory itself for as long as it lives, through both phases: the
// updater phase hands its descriptor to the client phase it starts (as the install lock is
// handed over), and the install commands inherit it. A run continues, removes or sweeps a
// session only once it has taken that lock without waiting, so it never works in or removes a
// session that a live process of any installation still uses. The lock belongs to the open
// directory, not to its name: a session renamed for removal stays locked, and the lock ends
// with the last descriptor of it, when the last process holding one ends.
// Lock::take is safe on any thread. The process's own session is set on the GUI thread (keep,
// adoptHandedOver, takeForRun) before the run's work starts; keptDescriptor may then be read on
// any thread. HandOver belongs to the GUI thread.
#pragma once

#include <QProcessEnvironment>
#include <QString>

#include "filedescriptor.h"

namespace sessionlock {

enum class Outcome { Taken, NotPrivate, InUse };

class Lock {
public:
    Lock() = default;
    Lock(Lock&&) = default;
    Lock& operator=(Lock&&) = default;

    // Opens dir without following a link at its last name and takes its lock without waiting.
    // NotPrivate when the opened directory is not this user's private directory (owndirectory);
    // InUse when another open of it holds the lock (also one this process made). An empty
    // Lock unless Taken.
    static Lock take(const QString& dir, Outcome* outcome);

    bool held() const { return m_dir.get() >= 0; }
    // The locked directory's descriptor (close-on-exec), -1 when none is held.
    int descriptor() const { return m_dir.get(); }
    // True when the lock is held on the directory now at dir.
    bool isOf(const QString& dir) const;

private:
    explicit Lock(FileDescriptor dir) : m_dir(std::move(dir)) {}
    friend void adoptHandedOver();

    FileDescriptor m_dir;
};

// Takes over the lock that the updater phase handed to this process: a private directory's
// locked descriptor named in the environment. The variable is dropped, and a descriptor that
// is no such lock is left as it is. Called once, before the run looks at its session record.
void adoptHandedOver();

// The lock of the session this run is to work in: the one handed over for dir, else
// Lock::take(dir).
Lock takeForRun(const QString& dir, Outcome* outcome);

// Makes lock the session lock of this process's run, held until the process ends (or another
// is kept); drops a handed-over lock that was not taken for the run's session.
void keep(Lock lock);
// The kept lock's descriptor, -1 when none.
int keptDescriptor();

// Hands the kept lock to the one program started with environment() while this lives: that
// program inherits a duplicate (without close-on-exec, closed again here) and finds its number
// in the environment. Without a kept lock the environment is base unchanged.
class HandOver {
public:
    explicit HandOver(const QProcessEnvironment& base);
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    QProcessEnvironment environment() const { return m_environment; }

private:
    FileDescriptor m_inheritable;
    QProcessEnvironment m_environment;
};

}  // namespace sessionlock
