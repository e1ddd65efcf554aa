// Another local user for tests of what it can put in a shared directory before the updater
// runs. It is a bare numeric user and group with no account, taken on through setpriv, so that
// what it plants is really its own (a socket it listens on, a FIFO it holds open). Needs root.
#pragma once

#include <sys/types.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>
#include <ostream>

namespace testsupport {

class OtherUser {
public:
    static constexpr uid_t kId = 47913;  // user and group; no account has it

    // Empty when the tests can act as the other user here, otherwise why not (for a skip).
    static QString unavailable();

    // Makes dir a shared temporary directory: mode 1777 and owned by the other user, so the
    // kernel's protections for sticky directories (fs.protected_symlinks and its siblings) do
    // not hide what the updater itself follows or opens there. Makes top and every directory
    // between it and dir passable for everyone. True when the other user can then write there.
    static bool shareDirectory(const QString& top, const QString& dir);

    // Runs argv as the other user to its end; true on status 0.
    static bool run(const QStringList& argv);

    // Starts argv as the other user and leaves it running; destroying the result kills it.
    static std::unique_ptr<QProcess> start(const QStringList& argv);
    // The same with the given environment, in workingDirectory.
    static std::unique_ptr<QProcess> start(const QStringList& argv,
                                           const QProcessEnvironment& environment,
                                           const QString& workingDirectory);

    // Starts a process of the other user that takes the given process number, one that no
    // process has now (a process that ended and was reaped had it), and waits until it is
    // killed; it is no child of the caller but is adopted as the callers's orphans are. True
    // once it runs as the other user with that number; false where the kernel cannot give a
    // process a chosen number (clone3 with set_tid: Linux 5.5, CAP_SYS_ADMIN) or the number is
    // taken. Call it from the test's own thread with no other thread of the process working.
    static bool startWithNumber(pid_t number);
};

// The owner of an installation in tests of whose runs meet its lock: a bare numeric user and
// group, as OtherUser is, and another one.
constexpr uid_t kInstallOwner = OtherUser::kId + 1;

// For a child process: becomes kInstallOwner for good (groups dropped); false when it cannot.
bool becomeInstallOwner();

// One way the other user comes to hold a lock on a file that is not theirs: it opens the file
// while its mode lets it, the file's owner then sets the mode it keeps, and the other user takes
// a lock through the description it opened. One row of a parameterised test's table.
struct ForeignLock {
    enum Kind { ExclusiveFlock, SharedFlock, OfdWriteLock, PosixWriteLock };
    const char* name;
    int modeWhenOpened;     // the file's mode when the other user opens it
    int modeAfter;          // the mode its owner then gives it
    bool groupOfOtherUser;  // the file's group is the other user's
    Kind kind;              // a write lock opens the file for writing, any other for reading
};
void PrintTo(const ForeignLock& lock, std::ostream* os);

// The rows: a leftover opened while others could read it, narrowed back, then flocked; one that
// others may write, write-locked; one that the other user's group may write, write-locked.
extern const ForeignLock kForeignLocks[5];

// A process of the other user holding a lock on a file, as a row of ForeignLock says; it lets
// go when this is destroyed.
class ForeignLockHolder {
public:
    ForeignLockHolder(const QString& path, const ForeignLock& how);
    ~ForeignLockHolder();
    ForeignLockHolder(const ForeignLockHolder&) = delete;
    ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;
    // Sets up the file's mode and group, lets the other user open it, sets the mode it keeps and
    // has the lock taken; true once the lock is held.
    bool hold();
    bool running() const;

private:
    QString m_path;
    ForeignLock m_how;
    std::unique_ptr<QProcess> m_process;
};

}  // namespace testsupport
