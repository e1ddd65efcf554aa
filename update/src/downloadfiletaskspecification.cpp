/*
 * Builds a composed task from a download and a check that share one target path in the temporary
 * directory. makeSubtasksAndStart adds both before it marks the task running and starts them;
 * reset releases them, so a later execute builds a fresh pair.
 */
#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry& entry,
                                                             QNetworkAccessManager* manager,
                                                             Configuration* config, QObject* parent,
                                                             qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_Entry(entry),
      m_Manager(manager),
      m_Config(config) {}

void DownloadFileTaskSpecification::makeSubtasksAndStart() {
    const QString target = m_Config->tempDir() + "/" + m_Entry.name;
    // The planned size becomes the download's bound, so a body longer than planned already fails
    // in the download itself. The weights 0.8 and 0.2 add up to 1 for this task.
    m_Download = new DownloadTaskSpecification(m_Manager, m_Entry.section + "/" + m_Entry.name,
                                               m_Config->version(), target,
                                               static_cast<qint64>(m_Entry.size), this, 0.8);
    addSubtask(m_Download);
    auto* check = new CheckSignatureTaskSpecification(target, m_Entry.hash, true, this, 0.2);
    check->setDeleteOnMismatch(true);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &DownloadFileTaskSpecification::onSigCheckDone, Qt::DirectConnection);
    addSubtask(check);
    setState(TASK_RUNNING);
    startSubtasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool, CheckSignatureTaskSpecification*) {}

void DownloadFileTaskSpecification::reset() {
    releaseSubtasks();
    m_Download = nullptr;
    TaskSpecification::reset();
}
