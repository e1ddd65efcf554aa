/*
 * Reverses one recorded change on disk, choosing the step by op. A failed undo returns false and
 * sends a warning through a method looked up by name, so the receiver needs no particular class.
 */
#include "rollbackdata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

RollbackData::RollbackData(int op, const QString& originalPath, const QString& path)
    : path(path), originalPath(originalPath), op(op) {
    if (op != FILE_RENAME) qFatal("RollbackData: op==FILE_RENAME");
}

RollbackData::RollbackData(int op, const QString& path) : path(path), op(op) {
    // A rename needs the original path, which this constructor leaves empty; qFatal ends the
    // process.
    if (op == FILE_RENAME) qFatal("RollbackData: op!=FILE_RENAME");
}

bool RollbackData::rollback(QObject* receiver) const {
    switch (op) {
        case FILE_RENAME:
            // QFile::rename does not overwrite, so a file now at originalPath makes this undo
            // fail.
            if (QFile::rename(path, originalPath)) return true;
            message(
                receiver,
                QStringLiteral("warning: rollback rename %1 to %2 failed").arg(originalPath, path));
            return false;
        case FILE_CREATE:
            if (QFile::remove(path)) return true;
            message(receiver, QStringLiteral("warning: rollback create file %1 failed").arg(path));
            return false;
        case DIR_CREATE: {
            QFileInfo info(path);
            // rmdir takes only an empty directory, so what was created inside must be undone
            // first.
            if (info.dir().rmdir(info.fileName())) return true;
            message(receiver, QStringLiteral("warning: rollback create dir %1 failed").arg(path));
            return false;
        }
    }
    return false;
}

void RollbackData::message(QObject* receiver, const QString& text) {
    if (receiver == nullptr) return;
    if (!QMetaObject::invokeMethod(receiver, "message", Qt::AutoConnection, Q_ARG(QString, text)))
        qDebug() << "Warning: message signal was not found in RollbackData::message";
}
