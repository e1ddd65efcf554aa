// One update run per installation at a time, across both phases of a run. The lock is an
// exclusive flock on "update.lock" in the installation's directory, a file that only the
// installation's owner can make there and that no one else may open (mode 0600). Through the
// same open file the run also holds a write lock (fcntl, of the open file description). Whoever
// could open the file (after a chmod of the installation, through a description kept from then,
// or on a file system that cannot narrow modes) can take the same locks, so a lock found taken
// counts as a run's unless /proc tells that no process of the installation's owner, of root or
// of this user holds it (lockholders): a lock whose holder this run cannot tell (a taker that is
// gone or hidden) keeps it out; a leftover that another user's process holds is replaced. The
// run that holds the lock records its process number and start time in the file, so that a
// process that got a gone taker's number later is not taken for the taker. The
// single-instance socket cannot serve for this: its name lies in the shared temporary
// directory, anyone can take it first, and the client phase listens under another name. The
// updater phase hands both locks to the client phase it starts as an inherited descriptor that
// shares them, so no other run gets in between the two phases.
// GUI thread only. Once taken, the lock is held until the process ends.
#pragma once

#include <QProcessEnvironment>
#include <QString>

#include "filedescriptor.h"

namespace installlock {

// What became of an attempt to take the lock.
struct Result {
    enum Kind {
        Held,   // this process holds the installation's lock
        Busy,   // another live run holds it
        Failed  // the lock file cannot be made, opened or trusted; why says so
    };
    Kind kind = Failed;
    QString why;  // for Failed: a sentence for the user, naming the file

    bool held() const { return kind == Held; }
};

// Takes the lock of the installation in dir without waiting. A descriptor handed over by the
// updater that started this process counts only when it is of the file at dir's lock name and
// the lock is held, or can be taken, through it; otherwise the lock file in dir is locked anew.
// A lock file is not taken when it is a link, not a regular file, or of anyone but the
// effective user or dir's owner. Busy whenever a live run holds the file, or may (its holder
// cannot be told), whatever its mode or names: such a file is neither replaced nor removed. One
// of the right owner that others may open, that has a second name, or that a process of another
// user holds, is replaced by a fresh one, since a description someone opened before could lock
// it; where a fresh one would be no better (modes
// cannot be narrowed) or the file system cannot exchange the two, this run keeps a leftover it
// could lock itself, and fails on one that another user's process holds.
// Only a lock file this run made is given to dir's owner. Called once, at start-up, before the
// single-instance probe and before anything in dir is changed.
Result acquire(const QString& dir);

// The descriptor through which this process holds the lock (close-on-exec, owned here: do not
// close it), or -1 when it holds none. A child that is to share the lock clears close-on-exec
// on it in the child only.
int heldDescriptor();

// Removes the lock file in dir when this process holds it, did not hand it over and the name
// still is the locked file, so that a finished run leaves nothing in the installation.
void release(const QString& dir);
// The same for the installation this process locked: for a run that has failed, wherever that
// is found, before it says so (its box may stay open for as long as the user leaves it).
void release();

// Hands the lock to the one program started with environment() while this lives: that program
// inherits a descriptor of the lock (one without close-on-exec, closed again here) and finds its
// number in the environment. Without a held lock the environment is the process's own.
// Start the program from the GUI thread while no other thread starts one.
class HandOver {
public:
    enum Receiver {
        Command,   // a program that shares the lock while it runs
        NextPhase  // the updater that continues this run and takes the lock over
    };
    explicit HandOver(Receiver receiver = Command);
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    QProcessEnvironment environment() const;
    // The program started: the lock file is now the new holder's to remove. For a next phase,
    // waits (at most about half a minute) until it has taken the lock over or ended, so that
    // the lock names a live holder of this run throughout; the calling thread's events, but no
    // user input, are served meanwhile (a window stays drawn). Needs the application object.
    void started();

private:
    FileDescriptor m_inheritable;
    FileDescriptor m_takenOver;     // reads end of file once the next phase took the lock over
    FileDescriptor m_takenOverEnd;  // the next phase's end of that pipe, inherited
};

}  // namespace installlock
