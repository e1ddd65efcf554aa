/*
 * Swaps one installed file for its planned successor by a chain of subtasks built up front from
 * the entry: move the old file aside, write the new one, then check it where a target is given.
 * The subtasks note their changes in this task's own list, and the end of the chain either hands
 * that list to the whole step's list or undoes it on the spot. The path checks come before any
 * file is touched. The static helpers rest on one backup name, by which a later run can find and
 * settle what a killed run left.
 */
#include "filereplacetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "buildsettings.h"
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "fastfiletasks.h"
#include "pathguard.h"
#include "slowfiletasks.h"

namespace {

// Test builds can stop the process after a number of finished replacements (a marker file
// tells when), so that a test can kill it in the middle of the replacement step.
void holdForTestsAfterReplacement() {
    // The count is shared by all replacements of the process and goes up only on success. With "3"
    // the first two calls return and the third writes the marker and stays in the loop. Unset, "0"
    // or non-numeric text holds nothing, since the count starts at 1.
    static int finished = 0;
    ++finished;
    const QString after = BuildSettings::testVariable("HW3_UPDATE_TEST_HOLD_AFTER_REPLACEMENTS");
    if (after.isEmpty() || after.toInt() != finished) return;
    QFile marker(BuildSettings::testVariable("HW3_UPDATE_TEST_HOLD_MARKER"));
    if (marker.open(QIODevice::WriteOnly)) marker.close();
    for (;;) QThread::sleep(1);
}

}  // namespace

// The entry is copied, but the record list and the configuration are only pointed to and must
// outlive this task.
FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry& entry,
                                                           RollbackDataList* listRecords,
                                                           Configuration* config, QObject* parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_Entry(entry),
      m_ListRecords(listRecords),
      m_Config(config) {}

// The suffix is appended to the full path, so the backup stays in the file's own directory. An
// empty argument gives the bare suffix, which the search for leftovers uses as its pattern.
// Backups made under another suffix would no longer be found.
QString FileReplaceTaskSpecification::backupPath(const QString& installedFile) {
    return installedFile + QStringLiteral(".hw3_update_backup");
}

void FileReplaceTaskSpecification::recoverInterruptedReplacement(const QString& installedFile) {
    const QString backup = backupPath(installedFile);
    if (!QFileInfo::exists(backup)) return;
    if (QFileInfo::exists(installedFile)) {
        QFile::remove(backup);  // written whole: the new file is complete
    } else {
        // QFile::rename does not overwrite, so this relies on the branch above having found the
        // path free.
        QFile::rename(backup, installedFile);
    }
}

QStringList FileReplaceTaskSpecification::interruptedReplacements(const QString& installDir) {
    static const QString suffix = backupPath(QString());
    QStringList files;
    if (installDir.isEmpty()) return files;
    // Hidden brings in names that start with a dot, and System brings in dangling links, which can
    // be moved aside too.
    QDirIterator it(installDir, {"*" + suffix}, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString backup = it.next();
        // Cuts the 18 characters of the suffix: "update.hw3_update_backup" has 24, so the first 6,
        // "update", remain.
        files << backup.left(backup.size() - suffix.size());
    }
    // Directory iteration has no fixed order; sorting makes the result repeatable.
    files.sort();
    return files;
}

void FileReplaceTaskSpecification::execute() {
    emit message(QStringLiteral("add/replace %1").arg(m_Entry.name));
    makeSubtasksAndStart();
}

bool FileReplaceTaskSpecification::prepare(const QString& src, const QString& dst,
                                           const QString& patchFile) {
    // Entry names are joined into paths, so one with ".." could lead elsewhere. Sources are held
    // to the temporary directory and the destination to the install directory; the patch path
    // counts only if the entry has a patch.
    if (!pathguard::isInside(m_Config->tempDir(), src) ||
        !pathguard::isInside(m_Config->installDir(), dst) ||
        (m_Entry.hasPatch() && !pathguard::isInside(m_Config->tempDir(), patchFile))) {
        emit message(QStringLiteral("Refusing to install %1 outside the install directory")
                         .arg(m_Entry.destName()));
        return false;
    }
    return true;
}

void FileReplaceTaskSpecification::makeSubtasksAndStart() {
    const QString temp = m_Config->tempDir();
    const QString src = temp + "/" + m_Entry.name;
    const QString dst = m_Config->installDir() + "/" + m_Entry.destName();
    const QString patchFile = temp + "/" + m_Entry.patchName;
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.name << " src:" << src
             << " dstFile:" << dst << " hasPatch:" << (m_Entry.hasPatch() ? "true" : "false")
             << " patchFile:" << m_Entry.patchName;
    if (!prepare(src, dst, patchFile)) {
        setFailed();
        return;
    }
    // exists() follows links and is false for a dangling one, so the link test is needed for such
    // a link to be moved aside as well.
    const bool installedExists = QFileInfo::exists(dst) || QFileInfo(dst).isSymLink();
    const bool patch = m_Entry.hasTarget() && m_Entry.hasPatch();
    QString oldCopy;
    if (patch) {
        qDebug() << "HAS PATCH" << m_Entry.patchName;
        // The patch reads this copy because the installed file will already have been renamed when
        // the patch runs. The remove, mkpath and copy calls sit inside the log statements, so
        // those lines do real work and cannot be dropped as mere logging. The remove comes first
        // because QFile::copy does not overwrite.
        oldCopy = temp + "/" + m_Entry.destName() + "_old";
        qDebug() << "Remove" << oldCopy << QFile::remove(oldCopy);
        const QString oldDir = QFileInfo(oldCopy).path();
        qDebug() << "tempOldAbsPath" << oldDir << QFileInfo::exists(oldDir);
        if (!QFileInfo::exists(oldDir)) qDebug() << "Created" << oldDir << QDir().mkpath(oldDir);
        qDebug() << "Copy" << dst << "->" << oldCopy << QFile::copy(dst, oldCopy);
        emit message(QStringLiteral("Patching %1").arg(m_Entry.destName()));
    }
    // The installed file steps aside first, so the new one is written at a free path and an
    // undo puts the old one back unchanged.
    if (installedExists) {
        // Frees the backup name at once, while the rename is only queued. The installed file is
        // still in place here, so an old backup is not the last copy.
        QFile::remove(backupPath(dst));
        addSubtask(new FileRenameTaskSpecification(dst, backupPath(dst), &m_OwnRecords, this, 0));
    }
    if (!m_Entry.hasTarget()) {
        addSubtask(new FileCopyTaskSpecification(&m_OwnRecords, src, dst, this, 1.0));
    } else {
        // A patch wins over the packed forms; otherwise the last suffix decides, so "a.so._lzma2_"
        // goes to lzma2 and other names are taken as zip. The weights add up to 1.0 either way: 0
        // + 1.0 for a copy, 0 + 0.8 + 0.2 here.
        if (patch)
            addSubtask(
                new FileTaskSpecification_patch(&m_OwnRecords, oldCopy, patchFile, dst, this, 0.8));
        else if (QFileInfo(m_Entry.name).suffix() == QLatin1String("_lzma2_"))
            addSubtask(new FileUnpackTaskSpecification_lzma2(&m_OwnRecords, src, dst, this, 0.8));
        else
            addSubtask(new FileUnpackTaskSpecification_zip(&m_OwnRecords, src, dst, this, 0.8));
        addSubtask(new CheckSignatureTaskSpecification(dst, m_Entry.hash, true, this, 0.2));
    }
    setState(TASK_RUNNING);
    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone() {
    if (aggregateState() == TASK_FINISHED) {
        // Once handed over, the records are cleared here, so a later reset of this task has
        // nothing to undo and only the list can take the replacement back.
        m_ListRecords->append(m_OwnRecords);
        m_OwnRecords.clear();
        setExecutablePermissions(m_Config->installDir() + "/" + m_Entry.destName());
        holdForTestsAfterReplacement();
    } else {
        m_OwnRecords.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset() {
    // The subtasks hold a pointer to the own records, so they are released before those are rolled
    // back.
    releaseSubtasks();
    m_OwnRecords.rollback(this);
    TaskSpecification::reset();
}

void FileReplaceTaskSpecification::setExecutablePermissions(const QString& path) {
    static const QStringList executables{"hw3client_linux_x86",    "hw3client_linux_amd64",
                                         "hw3client_runscript.sh", "update",
                                         "mishap_sender",          "bundle_setup"};
    static const QStringList librarySuffixes{"so", "so.4", "so.5"};
    const QFileInfo info(path);
    if (!info.exists()) return;
    // completeSuffix starts at the first dot: "libx.so.5" gives "so.5" and matches, while
    // "libx.so.5.1" gives "so.5.1" and does not.
    if (!executables.contains(info.fileName()) && !librarySuffixes.contains(info.completeSuffix()))
        return;
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadUser | QFile::WriteUser | QFile::ExeUser |
                                    QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                    QFile::ExeOther);
}
