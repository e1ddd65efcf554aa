/*
 * Turns the ini description in the temporary directory into lists of downloads, replacements,
 * deletions and install commands. The task lends its own plan and refusal flag to a func, whose
 * run() goes section by section: patch lines are gathered first, then planFile() compares the
 * section's file lines with what is installed. copyUnchangedCommands() comes last, since it needs
 * the finished command lists and m_Unchanged. When the func has ended, runDone() either copies the
 * plan out or, after a refusal, removes the description.
 */
#include "makedownloadreplacelisttaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "checksigfunc.h"
#include "configuration.h"
#include "filereplacetaskspecification.h"
#include "pathguard.h"

namespace {

const QString kPatchSuffix = QStringLiteral("_patch_");

// The line break keeps the two parts apart: without it, section "a" with target "bc" and section
// "ab" with target "c" would share one key.
QString patchKey(const QString& section, const QString& target) {
    return section + QChar('\n') + target;
}

// Empty parts are kept because the callers go by position and count: "h::5::::0::" gives five
// fields, the third and fifth empty.
QStringList splitFields(const QVariant& value) {
    return value.toString().split(QStringLiteral("::"), Qt::KeepEmptyParts);
}

}  // namespace

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration* config, UpdatePlan* output, QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Config(config), m_Output(output) {}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunc() {
    // Cleared for each new func, so that a refusal in an earlier attempt cannot make a later,
    // different failure remove the description.
    m_Refused = false;
    return new MakeDownloadReplaceListFunc(m_Config, &m_Plan, &m_Refused);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok) {
    if (ok) *m_Output = m_Plan;
    // Only a refusal removes the description; after other failures, or once the task is no longer
    // running, it stays.
    if (!ok && m_Refused && state() == TASK_RUNNING) {
        // Kept, it would be checked and refused again by every later run of this version.
        MakeDownloadReplaceListFunc::removeProductIni(m_Config->tempDir(), m_Config->type());
        emit descriptionRefused();
    }
    ASyncTaskSpecification::runDone(ok);
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* config, UpdatePlan* plan,
                                                         bool* refused)
    : m_Plan(plan),
      m_Refused(refused),
      m_Type(config->type()),
      m_TempDir(config->tempDir()),
      m_InstallDir(config->installDir()) {}

QString MakeDownloadReplaceListFunc::productIniPath(const QString& tempDir, int type) {
    return tempDir + "/" + (type == 1 ? QStringLiteral("hw3_") : QString()) +
           Configuration::defaultClientType(type) + QStringLiteral(".ini");
}

void MakeDownloadReplaceListFunc::removeProductIni(const QString& tempDir, int type) {
    const QString ini = productIniPath(tempDir, type);
    for (const QString& path : {ini, ini + "._lzma2_", ini + ".sig"}) QFile::remove(path);
}

// The code is the position in the table plus one, so "Linux64" gives 4 and an unknown name 0.
// run() compares with 4, so the order of the names must not change.
int MakeDownloadReplaceListFunc::osCode(const QString& name) {
    static const char* const names[] = {"win32", "win64", "linux32", "linux64", "mac"};
    for (int i = 0; i < 5; ++i)
        if (name.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0) return i + 1;
    return 0;
}

bool MakeDownloadReplaceListFunc::run() {
    // The plan belongs to the task and outlives this func, so entries of an earlier attempt would
    // otherwise be planned twice.
    m_Plan->clear();
    m_Patches.clear();
    m_Unchanged.clear();
    const QString prodIni = productIniPath(m_TempDir, m_Type);
    qDebug() << "prodIni" << prodIni;
    emit message(QStringLiteral("Compiling download and replace list for ") +
                 (m_Type == 0 ? "updater" : "client"));

    QSettings ini(prodIni, QSettings::IniFormat);
    const QStringList sections = ini.childGroups();
    // Counted over all sections beforehand as the divisor for progress. It is also 0 when the file
    // is missing, since QSettings then simply has no groups.
    int total = 0;
    for (const QString& section : sections) {
        ini.beginGroup(section);
        total += ini.allKeys().size();
        ini.endGroup();
    }
    if (total == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }
    const auto invalidLine = [this](const QString& section) {
        emit message(QStringLiteral("Warning: product ini contains invalid line in section %1")
                         .arg(section));
    };
    // A signed description that names a path outside the install or temporary directory is a
    // broken or hostile release: the whole run fails before anything is fetched or replaced.
    const auto refusedLine = [this, &ini](const QString& section, const QString& key) {
        // Reads the key relative to the open group, so this must be called before endGroup(). It
        // only reports and sets the flag; the caller has to return false itself.
        const QString line = key + "=" + ini.value(key).toStringList().join(QStringLiteral(", "));
        qDebug() << "Refused line" << section << line;
        if (m_Refused != nullptr) *m_Refused = true;
        emit message(
            QStringLiteral("Refused product ini line in section %1: %2 leaves the install or "
                           "temporary directory")
                .arg(section, line));
    };

    int done = 0;
    for (const QString& section : sections) {
        ini.beginGroup(section);
        QStringList keys = ini.allKeys();
        QStringList patchKeys;
        // Patch keys are taken out of the list, so that the branches below do not treat them as
        // files, deletions or commands.
        for (auto it = keys.begin(); it != keys.end();) {
            if (it->endsWith(kPatchSuffix)) {
                patchKeys << *it;
                it = keys.erase(it);
            } else {
                ++it;
            }
        }
        for (const QString& key : patchKeys) {
            const QStringList f = splitFields(ini.value(key));
            // A malformed patch line ends the run, unlike a malformed file line further down,
            // which is skipped with a warning. Neither counts as a refusal, so the description is
            // kept.
            if (f.size() != 5) {
                invalidLine(section);
                return false;
            }
            if (!pathguard::isSafeRelativePath(key) || !pathguard::isSafeRelativePath(f[4])) {
                refusedLine(section, key);
                return false;
            }
            PatchEntry patch{section,           key, f[0], f[1].toULongLong(), f[4], f[2],
                             f[3].toULongLong()};
            qDebug() << "ADD PATCH" << section << key << f;
            // Stored before the section's files are planned, because planFile() looks its patches
            // up here. The target name is the last field, f[4].
            m_Patches[patchKey(section, patch.targetName)].append(patch);
        }

        if (section == QLatin1String("delete")) {
            for (const QString& key : keys) {
                emit progress(static_cast<qreal>(++done) / total);
                if (!pathguard::isSafeRelativePath(key)) {
                    refusedLine(section, key);
                    return false;
                }
                // exists() follows links and is false for a link whose target is gone; the second
                // test keeps such a link in the plan for deletion.
                if (!QFileInfo::exists(m_InstallDir + "/" + key) &&
                    !QFileInfo(m_InstallDir + "/" + key).isSymLink())
                    continue;
                // Text that is not a number becomes 0 and so still deletes. Codes 10, 11 and 13,
                // for example, leave the file alone, while 2 deletes with the entry's flag set.
                const int code = ini.value(key).toString().toInt();
                if (code < 10 || code == 12) m_Plan->deletions.append({key, code == 2});
            }
        } else if (section == QLatin1String("preinstall") ||
                   section == QLatin1String("postinstall")) {
            QList<InstallCommand>& list =
                section == QLatin1String("preinstall") ? m_Plan->preInstall : m_Plan->postInstall;
            for (const QString& key : keys) {
                const QStringList value = ini.value(key).toStringList();
                qDebug() << "prepostinstall cmd" << key << value;
                if (value.isEmpty()) continue;
                if (!pathguard::isSafeRelativePath(key)) {
                    refusedLine(section, key);
                    return false;
                }
                // QSettings splits the value at commas: the first item holds system names, the
                // second the arguments. "linux32::linux64, -a::-b" thus adds the command once,
                // with the arguments -a and -b.
                const QStringList osNames = value.at(0).trimmed().split(QStringLiteral("::"));
                QStringList args;
                if (value.size() > 1)
                    args = value.at(1).trimmed().split(QStringLiteral("::"), Qt::KeepEmptyParts);
                qDebug() << "--->" << key << "os list" << osNames << "args" << args;
                for (const QString& os : osNames)
                    if (osCode(os) == 4) list.append({key, args});
            }
        } else {
            for (const QString& key : keys) {
                emit progress(static_cast<qreal>(++done) / total);
                const QStringList fields = splitFields(ini.value(key));
                if (fields.size() != 2 && fields.size() != 5) {
                    invalidLine(section);
                    continue;
                }
                // An empty fifth field is allowed: it means that the file is installed under its
                // own key.
                if (!pathguard::isSafeRelativePath(key) ||
                    (fields.size() == 5 && !fields[4].isEmpty() &&
                     !pathguard::isSafeRelativePath(fields[4]))) {
                    refusedLine(section, key);
                    return false;
                }
                planFile(section, key, fields);
            }
        }
        ini.endGroup();
    }
    // Files of an interrupted replacement that this description does not name are settled
    // too, so that a finished run leaves no install part old, part new.
    for (const QString& file : FileReplaceTaskSpecification::interruptedReplacements(m_InstallDir))
        FileReplaceTaskSpecification::recoverInterruptedReplacement(file);
    // Must wait for all sections, as a command may be read before the section that lists its
    // program.
    copyUnchangedCommands();
    return true;
}

void MakeDownloadReplaceListFunc::planFile(const QString& section, const QString& key,
                                           const QStringList& f) {
    DownloadEntry d{section, key, f[0], f[1].toULongLong()};
    ReplaceEntry r{section, key, QString(), 0, QString(), QString()};
    // With two fields, f[0] and f[1] are the hash and size of the file itself. With five, they
    // describe the download, while f[2], f[3] and f[4] give the hash, size and name of the
    // installed result.
    if (f.size() == 5) {
        r.hash = f[2];
        r.size = f[3].toULongLong();
        r.targetName = f[4];
    }
    const QString local = m_InstallDir + "/" + r.destName();
    // Must come before the existence and hash checks, which would otherwise judge a half-finished
    // replacement.
    FileReplaceTaskSpecification::recoverInterruptedReplacement(local);
    const bool exists = QFileInfo::exists(local);
    const QList<PatchEntry> patches = m_Patches.value(patchKey(section, f.size() == 5 ? f[4] : ""));
    qDebug() << "CHECK PATCH" << r.targetName << exists << !patches.isEmpty();

    bool queue = !exists;
    if (exists && !r.targetName.isEmpty() && !patches.isEmpty()) {
        // Goes from the last patch read to the first and takes the first whose source hash fits
        // the installed file. The download then becomes the patch, while r keeps the hash and size
        // of the finished file.
        for (auto it = patches.crbegin(); it != patches.crend(); ++it) {
            const bool match = checkFileSignature(local, it->sourceHash);
            qDebug() << "Check Sig" << local << it->sourceHash << "=>" << match;
            if (!match) continue;
            r.patchName = it->name;
            d.name = it->name;
            d.hash = it->hash;
            d.size = it->size;
            qDebug() << "Found patch for" << key << local;
            queue = true;
            break;
        }
    }
    // Reached without a fitting patch: the file is queued only if its hash is wrong. Without a
    // target name the expected hash is f[0], as the download is itself the installed file.
    if (exists && !queue) {
        queue = !checkFileSignature(local, r.targetName.isEmpty() ? f[0] : r.hash);
    }
    if (!queue) {
        // Commands are looked up by key, so a file installed under another name is not recorded as
        // a command's program.
        if (r.destName() == key) m_Unchanged.insert(key, local);
        if (m_Type != 0) {
            // A run that died between writing this file and setting its mode left it complete
            // but not runnable.
            FileReplaceTaskSpecification::setExecutablePermissions(local);
            return;
        }
        // An updater run (type 0) also needs its unchanged files in the temporary directory. The
        // old copy is removed first because QFile::copy() does not overwrite; a failed copy is
        // only logged.
        const QString copy = m_TempDir + "/" + r.destName();
        QDir().mkpath(QFileInfo(copy).path());
        QFile::remove(copy);
        const bool copied = QFile::copy(local, copy);
        qDebug() << "Copying updater files:" << local << "to" << copy << copied;
        return;
    }
    // Added even when the download below is skipped: a file fetched by an earlier run still has to
    // be installed.
    m_Plan->replacements.append(r);
    // d names the patch if one was chosen, so a complete file already present does not stand in
    // for it.
    if (QFileInfo::exists(m_TempDir + "/" + d.name) &&
        checkFileSignature(m_TempDir + "/" + d.name, d.hash))
        return;
    m_Plan->downloads.append(d);
    qDebug() << "Queueing download:" << key;
}

void MakeDownloadReplaceListFunc::copyUnchangedCommands() {
    // A command whose program did not change is not downloaded; it runs from a copy of the
    // verified installed file.
    QList<InstallCommand> commands = m_Plan->preInstall + m_Plan->postInstall;
    for (const InstallCommand& command : commands) {
        const QString program = m_TempDir + "/" + command.command;
        const QString installed = m_Unchanged.value(command.command);
        // Passes over programs not recorded as unchanged and leaves a file already in the
        // temporary directory as it is.
        if (installed.isEmpty() || QFileInfo::exists(program)) continue;
        QDir().mkpath(QFileInfo(program).path());
        const bool copied = QFile::copy(installed, program);
        qDebug() << "Copying unchanged command:" << installed << "to" << program << copied;
    }
}
