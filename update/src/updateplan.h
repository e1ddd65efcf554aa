// The update plan that the planner makes from the product description, the installed files and
// the downloads already present; read by the download, install, delete and command steps.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// A file or patch to fetch: <base><version>/<section>/<name> into <temp>/<name>.
struct DownloadEntry {
    QString section;
    QString name;
    QString hash;  // SHA-512 hex of the download; empty: check against <name>.sig
    quint64 size = 0;
};

// A file to install: <temp>/<name> (or the patch <temp>/<patchName>) becomes
// <install>/<destName()>.
struct ReplaceEntry {
    QString section;
    QString name;
    QString hash;  // of the installed result; empty: check against its .sig
    quint64 size = 0;
    QString targetName;
    QString patchName;

    QString destName() const { return targetName.isEmpty() ? name : targetName; }
    bool hasTarget() const { return !targetName.isEmpty(); }
    bool hasPatch() const { return !patchName.isEmpty(); }
};

struct PatchEntry {
    QString section;
    QString name;
    QString hash;
    quint64 size = 0;
    QString targetName;
    QString sourceHash;
    quint64 sourceSize = 0;
};

struct DeleteEntry {
    QString name;  // relative to the install directory
    bool recursive = false;
};

struct InstallCommand {
    QString command;  // program relative to the temporary directory
    QStringList args;
};

struct UpdatePlan {
    QList<DownloadEntry> downloads;
    QList<ReplaceEntry> replacements;
    QList<DeleteEntry> deletions;
    QList<InstallCommand> preInstall;
    QList<InstallCommand> postInstall;

    void clear() { *this = UpdatePlan(); }
};
