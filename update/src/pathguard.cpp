/*
 * Both checks work on the text of a path alone and never look at the disk.
 */
#include "pathguard.h"

#include <QDir>
#include <QStringList>

namespace pathguard {

bool isSafeRelativePath(const QString& name) {
    if (name.isEmpty() || name.startsWith('/') || name.contains(QChar(0))) return false;
    for (const QString& part : name.split('/')) {
        if (part == QLatin1String(".") || part == QLatin1String("..")) return false;
    }
    return QDir::isRelativePath(name);
}

bool isInside(const QString& dir, const QString& path) {
    const QString base = QDir::cleanPath(dir);
    const QString cleaned = QDir::cleanPath(path);
    // The added slash keeps a sibling out: for /opt/app, /opt/app2/x fails and /opt/app/x passes.
    return !base.isEmpty() && cleaned.startsWith(base + "/") && cleaned.size() > base.size() + 1;
}

}  // namespace pathguard
