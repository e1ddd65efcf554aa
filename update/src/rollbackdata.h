// One undoable change that a file task made in the installation directory.
#pragma once

#include <QString>

class QObject;

class RollbackData {
public:
    enum Op { FILE_RENAME = 0, FILE_CREATE = 1, DIR_CREATE = 2 };

    // A rename from originalPath to path; op must be FILE_RENAME.
    RollbackData(int op, const QString& originalPath, const QString& path);
    // A created file or directory; op must not be FILE_RENAME.
    RollbackData(int op, const QString& path);

    // Undoes this change; a failure is reported to receiver as a warning message.
    bool rollback(QObject* receiver) const;

    // Delivers text through receiver's "message" method (a task's message signal).
    static void message(QObject* receiver, const QString& text);

    QString path;
    QString originalPath;
    int op;
};
