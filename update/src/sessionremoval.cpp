#include "sessionremoval.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>

namespace sessionremoval {
namespace {

const int kMarkedNameTries = 100;

// Renames from to to unless to exists; errno EEXIST when it does.
bool renameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL) return false;
    // A file system without RENAME_NOREPLACE: a directory renamed onto an existing one would
    // only replace an empty one, so checking first is enough.
    struct stat st {};
    if (::lstat(to.constData(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

// Gives dir a marked name next to it; empty when it could not.
QString mark(const QString& dir) {
    const QByteArray from = QFile::encodeName(dir);
    for (int k = 0; k < kMarkedNameTries; ++k) {
        QString marked = dir + QLatin1String(".removing");
        if (k > 0) marked += QLatin1Char('.') + QString::number(k);
        if (renameNoReplace(from, QFile::encodeName(marked))) return marked;
        if (errno != EEXIST && errno != ENOTEMPTY) return QString();
    }
    return QString();
}

}  // namespace

bool isMarkedName(const QString& name) {
    static const QRegularExpression marked(
        QStringLiteral("^%1\\.removing(\\.[0-9]+)?$").arg(QLatin1String(kSessionNamePattern)));
    return marked.match(name).hasMatch();
}

bool remove(const QString& dir, const treeremoval::BeforeDescent& beforeDescent) {
    const QString clean = QDir::cleanPath(dir);
    QString target = clean;
    struct stat st {};
    if (!isMarkedName(QFileInfo(clean).fileName()) &&
        ::lstat(QFile::encodeName(clean).constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const QString marked = mark(clean);
        if (!marked.isEmpty()) target = marked;
    }
    return treeremoval::removeTree(target, beforeDescent);
}

}  // namespace sessionremoval
