// Session directories that interrupted updates left behind. A run whose client phase was
// killed leaves <temp>/hollerwire_temp_<n> with its hand-over update.ini, and the next run from
// the install directory cannot see it: the updater phase had already dropped the install's
// record. A directory counts as an abandoned session of an install only when all hold:
// - it is named hollerwire_temp_<n> and is a real directory (not a link);
// - this process's user owns it and no one else may write into it: the temporary directory is
//   shared, and a directory of another user could be changed under the sweep at will;
// - its own update.ini names the install as `hw3dir` and the directory itself as `dir`;
// - no process works in it or runs a program from below it (a running updater holds it), and
//   no run holds its session lock (sessionlock; the sweep holds it while it removes).
// A directory that a session removal marked (sessionremoval) and that a kill interrupted is
// listed whatever install it was of, once its name, owner, mode and use pass the same checks:
// the record that tied it to an install may be gone with its first entries, and nothing but a
// session removal gives that name.
// Anything else is never listed. Reads /proc; safe on any thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class AbandonedSessions {
public:
    // The abandoned session directories of installDir directly below tempRoot, except `own`.
    static QStringList find(const QString& tempRoot, const QString& installDir, const QString& own);

    struct Removal {
        QString dir;
        bool removed;  // false: something stayed (a mount point in it, for one)
    };
    // Removes what find lists, each through sessionremoval, in the order found.
    static QList<Removal> sweep(const QString& tempRoot, const QString& installDir,
                                const QString& own);

    // True when a process of this machine (as far as /proc shows it) has its working
    // directory or its executable at or below dir.
    static bool inUse(const QString& dir);
};
