/*
 * Builds the new updater's files in the session's temporary directory and prepares the hand-over
 * to it. Execution turns each plan entry that has a target name into a small task that makes the
 * file and then checks it. Once these are done, subtasksDone() marks the program executable,
 * writes the hand-over record, copies translations and settles the outcome. A refused path or an
 * unwritten record sets m_HandOverFailed, which turns an otherwise finished step into a failed
 * one, and reset() clears it for another attempt.
 */
#include "updateselfunziptaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "checksignaturetaskspecification.h"
#include "composedtaskspecification.h"
#include "configuration.h"
#include "filereplacetaskspecification.h"
#include "pathguard.h"
#include "slowfiletasks.h"
#include "updateinidata.h"

namespace {

// One file of the new updater: made, then checked against its planned digest.
class SelfUnzipFileTask : public ComposedTaskSpecification {
public:
    // Each file has the same weight, 1.0, whatever its size.
    SelfUnzipFileTask(QObject* parent) : ComposedTaskSpecification(1, parent, 1.0) {}
    void execute() override {
        setState(TASK_RUNNING);
        startSubtasks();
    }
};

}  // namespace

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(
    const QList<ReplaceEntry>* replacements, Configuration* config, QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight),
      m_Replacements(replacements),
      m_Config(config) {}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart() {
    const QString temp = m_Config->tempDir();
    for (const ReplaceEntry& entry : *m_Replacements) {
        if (!entry.hasTarget()) continue;
        qDebug() << "Extracting updater file" << entry.name << entry.destName()
                 << (entry.hasPatch() ? "true" : "false");
        const QString output = temp + "/" + entry.destName();
        const QString input = temp + "/" + (entry.hasPatch() ? entry.patchName : entry.name);
        // A name such as "../x" would lead out of the temporary directory. The entry is skipped
        // and the others still run, but the flag makes the whole step fail at the end.
        if (!pathguard::isInside(temp, output) || !pathguard::isInside(temp, input)) {
            emit message(QStringLiteral("Refusing to write %1 outside the temporary directory")
                             .arg(entry.destName()));
            m_HandOverFailed = true;
            continue;
        }
        QDir().mkpath(QFileInfo(output).path());
        // A result of an earlier, interrupted run is replaced.
        QFile::remove(output);
        auto* file = new SelfUnzipFileTask(this);
        if (!entry.hasPatch()) {
            // suffix() is the text after the last dot, so "update._lzma2_" is unpacked as LZMA2
            // and every other name as zip.
            if (QFileInfo(entry.name).suffix() == QLatin1String("_lzma2_"))
                file->addSubtask(
                    new FileUnpackTaskSpecification_lzma2(nullptr, input, output, file, 0.8));
            else
                file->addSubtask(
                    new FileUnpackTaskSpecification_zip(nullptr, input, output, file, 0.8));
        } else {
            // The patch works on a copy, so the installed file stays as it is. QFile::copy does
            // not overwrite, hence a copy from an earlier run is removed first.
            const QString oldCopy = output + "_old";
            QFile::remove(oldCopy);
            QFile::copy(m_Config->installDir() + "/" + entry.destName(), oldCopy);
            emit message(QStringLiteral("Patching %1").arg(entry.destName()));
            file->addSubtask(
                new FileTaskSpecification_patch(nullptr, oldCopy, input, output, file, 0.8));
        }
        // The hash is that of the finished file, not of the download or patch it was made from.
        file->addSubtask(new CheckSignatureTaskSpecification(output, entry.hash, true, file, 0.2));
        addSubtask(file);
    }
    setState(TASK_RUNNING);
    startSubtasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone() {
    const QString temp = m_Config->tempDir();
    const QString updater = temp + "/update";
    qDebug() << "chmod +x" << updater << QFileInfo::exists(updater);
    if (QFileInfo::exists(updater)) FileReplaceTaskSpecification::setExecutablePermissions(updater);
    // Without it the new updater cannot continue the run: the user is told which file and why,
    // as for any other file that could not be written.
    QString why;
    // The hand-over file is made from the updater's own record, so a valid record must be in place
    // before this step ends.
    if (!UpdateIniData::modifyTempIni(temp, &why)) {
        emit error(UpdateIniData::notWrittenText(temp + "/update.ini", why));
        m_HandOverFailed = true;
    }
    copyTranslations();
    // Only a finished state is turned into a failure here; any other outcome is left to the base
    // class.
    if (m_HandOverFailed && aggregateState() == TASK_FINISHED) {
        setFailed();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations() {
    const QDir source(Configuration::updaterDir() + "/translations");
    const QString targetDir = m_Config->tempDir() + "/translations";
    const QStringList files =
        source.entryList({QStringLiteral("update_*.qm")}, QDir::Files, QDir::Unsorted);
    if (!QFileInfo::exists(targetDir)) QDir().mkdir(targetDir);
    for (const QString& name : files) {
        const QString target = targetDir + "/" + name;
        qDebug() << "Copying qm file" << source.filePath(name) << target;
        // A translation already there is kept, so one that came with the new updater wins over the
        // running updater's.
        if (!QFileInfo::exists(target)) QFile::copy(source.filePath(name), target);
    }
}

void UpdateSelfUnzipTaskSpecification::reset() {
    // Execution adds its subtasks anew, so those of the previous attempt must go first.
    releaseSubtasks();
    m_HandOverFailed = false;
    TaskSpecification::reset();
}
