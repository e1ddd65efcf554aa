/*
 * Deletes a session directory in two steps, a rename to a marked name and then a recursive
 * removal, and tells marked names from others.
 */
#include "sessionremoval.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "ownfile.h"

namespace sessionremoval {
namespace {

// Gives dir a marked name next to it; empty when it could not.
QString mark(const QString& dir) {
    return ownfile::moveAside(dir, QStringLiteral(".removing"));
}

}  // namespace

// hollerwire_temp_12.removing and hollerwire_temp_12.removing.3 match; plain hollerwire_temp_12
// does not.
bool isMarkedName(const QString& name) {
    // The random part is ownfile::moveAside's.
    static const QRegularExpression marked(
        QStringLiteral("^%1\\.removing(\\.([0-9]+|%2))?$")
            .arg(QLatin1String(kSessionNamePattern), ownfile::randomNameCharsPattern()));
    return marked.match(name).hasMatch();
}

bool remove(const QString& dir, const treeremoval::BeforeDescent& beforeDescent) {
    // With a trailing slash fileName() would be empty, which hides an existing mark, and lstat
    // would follow a link.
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
