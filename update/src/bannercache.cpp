/*
 * Stores the banner as two files that count only as a pair: read fails when either is refused or
 * empty. They are replaced one after the other, not in one step.
 */
#include "bannercache.h"

#include <QDir>
#include <QFile>

#include "ownfile.h"

namespace bannercache {

QString imagePath() {
    return QDir::tempPath() + QStringLiteral("/hollerwire_banner.jpg");
}

QString clickPath() {
    return QDir::tempPath() + QStringLiteral("/hollerwire_banner.txt");
}

bool read(QByteArray* image, QString* clickUrl) {
    QByteArray click;
    if (!ownfile::read(imagePath(), kMaxImageBytes, image) ||
        !ownfile::read(clickPath(), kMaxClickBytes, &click))
        return false;
    click = QByteArray::fromPercentEncoding(click);
    // Decoding can bring in a NUL: "ab%00cd" yields "ab".
    const int nul = click.indexOf('\0');
    *clickUrl = QString::fromUtf8(nul < 0 ? click : click.left(nul));
    // The click URL output is already set here, even when the result is false.
    return !image->isEmpty() && !clickUrl->isEmpty();
}

void write(const QByteArray& jpeg, const QString& clickUrl) {
    ownfile::replace(imagePath(), jpeg);
    ownfile::replace(clickPath(), clickUrl.toUtf8().toPercentEncoding());
}

void remove() {
    QFile::remove(imagePath());
    QFile::remove(clickPath());
}

}  // namespace bannercache
