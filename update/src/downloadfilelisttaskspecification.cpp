/*
 * Turns the planned download list into one subtask per file and runs them through the composite's
 * scheduler. The list is read at execution, not at construction, so the plan can be filled in
 * between. Target directories are made before any subtask exists, and a failure there ends the
 * task without a transfer.
 */
#include "downloadfilelisttaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include "configuration.h"
#include "downloadfiletaskspecification.h"

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(
    const QList<DownloadEntry>* list, QNetworkAccessManager* manager, Configuration* config,
    QObject* parent, qreal weight)
    : ComposedTaskSpecification(qBound(1, config->streams(), kMaxStreams), parent, weight),
      m_List(list),
      m_Manager(manager),
      m_Config(config) {}

void DownloadFileListTaskSpecification::makeSubtasksAndStart() {
    if (m_List->isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        setFinished();
        return;
    }
    if (!createTargetDirs()) return;
    emit message(QStringLiteral("Downloading files"));
    // Each file weighs the same whatever its size: with 4 files, each counts 0.25.
    const qreal weight = 1.0 / m_List->size();
    for (const DownloadEntry& entry : *m_List) {
        addSubtask(new DownloadFileTaskSpecification(entry, m_Manager, m_Config, this, weight));
        m_PlannedTotal += static_cast<qint64>(entry.size);
    }
    setState(TASK_RUNNING);
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createTargetDirs() {
    // QFileInfo::path() gives "." for a bare file name, and that directory is the session
    // directory itself.
    QSet<QString> known{QStringLiteral(".")};
    const QDir temp(m_Config->tempDir());
    for (const DownloadEntry& entry : *m_List) {
        const QString dir = QFileInfo(entry.name).path();
        if (known.contains(dir)) continue;
        if (!temp.mkpath(dir)) {
            emit message(
                QStringLiteral("Could not create dir %1").arg(temp.canonicalPath() + "/" + dir));
            setFailed();
            return false;
        }
        known.insert(dir);
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadStats(qint64* received, qint64* total,
                                                         qint64* sinceLastPoll, bool* active) {
    // The sum over the subtasks is replaced by the planned total, so files that have not started
    // yet count too and the total does not grow during the download.
    ComposedTaskSpecification::getDownloadStats(received, total, sinceLastPoll, active);
    *total = m_PlannedTotal;
}

void DownloadFileListTaskSpecification::reset() {
    releaseSubtasks();
    m_PlannedTotal = 0;
    TaskSpecification::reset();
}
