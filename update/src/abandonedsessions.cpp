#include "abandonedsessions.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "owndirectory.h"
#include "sessionlock.h"
#include "sessionremoval.h"
#include "updateengine.h"
#include "updateinidata.h"

namespace {

// Canonical form of an existing path; empty when it does not exist.
QString canonical(const QString& path) {
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

// The target of a /proc link as the kernel gives it; empty when it cannot be read.
QString procLink(const QString& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer)) return QString();
    return QFile::decodeName(QByteArray(buffer, static_cast<int>(n)));
}

bool atOrBelow(const QString& path, const QString& dir) {
    return path == dir || path.startsWith(dir + QLatin1Char('/'));
}

}  // namespace

QStringList AbandonedSessions::find(const QString& tempRoot, const QString& installDir,
                                    const QString& own) {
    QStringList found;
    const QString install = canonical(installDir);
    if (install.isEmpty()) return found;
    const QString ownDir = canonical(own);
    const QDir root(tempRoot);
    const QStringList names = root.entryList(QStringList{QStringLiteral("hollerwire_temp_*")},
                                             QDir::Dirs | QDir::NoSymLinks | QDir::Hidden);
    for (const QString& name : names) {
        const QString dir = root.absoluteFilePath(name);
        const bool marked = sessionremoval::isMarkedName(name);
        if (!(marked || UpdateEngine::isSessionDirectory(dir)) ||
            !owndirectory::isPrivate(QFile::encodeName(dir)))
            continue;
        const QString self = canonical(dir);
        if (self.isEmpty() || self == ownDir) continue;
        // A marked name's update.ini may be gone already: the name alone tells it.
        if (!marked && !UpdateIniData::recordsSession(dir, install)) continue;
        if (inUse(self)) continue;
        sessionlock::Outcome outcome;
        if (!sessionlock::Lock::take(dir, &outcome).held()) continue;
        found << dir;
    }
    return found;
}

QList<AbandonedSessions::Removal> AbandonedSessions::sweep(const QString& tempRoot,
                                                           const QString& installDir,
                                                           const QString& own) {
    QList<Removal> removals;
    for (const QString& dir : find(tempRoot, installDir, own)) {
        // Held while it goes, so that no run takes it up meanwhile.
        sessionlock::Outcome outcome;
        const sessionlock::Lock lock = sessionlock::Lock::take(dir, &outcome);
        if (lock.held()) removals.append({dir, sessionremoval::remove(dir)});
    }
    return removals;
}

bool AbandonedSessions::inUse(const QString& dir) {
    const QString target = canonical(dir);
    if (target.isEmpty()) return false;
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& pid : processes) {
        bool number = false;
        pid.toInt(&number);
        if (!number) continue;
        for (const char* link : {"/exe", "/cwd"}) {
            // A program removed while it runs reads "<path> (deleted)": still below dir.
            if (atOrBelow(procLink("/proc/" + pid + link), target)) return true;
        }
    }
    return false;
}
