// Another local user for tests of what it can put in a shared directory before the updater
// runs. It is a bare numeric user and group with no account, taken on through setpriv, so that
// what it plants is really its own (a socket it listens on, a FIFO it holds open). Needs root.
#pragma once

#include <sys/types.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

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
};

}  // namespace testsupport
