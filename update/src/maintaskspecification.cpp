/*
 * Turns one update phase into a chain of subtasks that share m_plan. The planner gets the whole
 * plan and the later tasks only pointers to its lists, which are still empty when the chain is
 * built, so a task must read its list when its turn comes, not when it is constructed. The
 * configuration's type selects the install step, and reset() takes the chain down so that another
 * can be built.
 */
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "fastfiletasks.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalltaskspecification.h"
#include "updateselfunziptaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* nam, Configuration* config,
                                             QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_networkManager(nam), m_config(config) {}

void MainTaskSpecification::execute() {
    emit message(QStringLiteral("Starting update process for ") +
                 (m_config->type() != 0 ? "client" : "updater"));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart() {
    addSubtask(new IniDownloadTaskSpecification(m_networkManager, m_config, this, 0.1));
    auto* planner = new MakeDownloadReplaceListTaskSpecification(m_config, &m_plan, this, 0.05);
    // The flag is kept here because the planner goes with the other subtasks on reset();
    // descriptionRefused() can still tell the cause of a failed run until then.
    connect(planner, &MakeDownloadReplaceListTaskSpecification::descriptionRefused, this,
            [this] { m_descriptionRefused = true; });
    addSubtask(planner);
    addSubtask(new DownloadFileListTaskSpecification(&m_plan.downloads, m_networkManager, m_config,
                                                     this, 0.4));
    addSubtask(new PrePostInstallListTaskSpecification(&m_plan.preInstall, m_config, this, 0.1));
    // The client phase replaces files first and deletes afterwards. In the updater phase the unzip
    // step gets the replacements alone, and m_plan.deletions goes to no task.
    if (m_config->type() == 1) {
        addSubtask(new FileReplaceListTaskSpecification(&m_plan.replacements, &m_plan.deletions,
                                                        m_config, this, 0.4));
        addSubtask(new FileDeleteListTaskSpecification(&m_plan.deletions, m_config, this, 0.05));
    } else {
        addSubtask(new UpdateSelfUnzipTaskSpecification(&m_plan.replacements, m_config, this, 0.4));
    }
    addSubtask(new PrePostInstallListTaskSpecification(&m_plan.postInstall, m_config, this, 0.1));
    // Set before the start, so that a subtask that reports back at once finds this task already
    // running.
    setState(TASK_RUNNING);
    startSubtasks();
}

void MainTaskSpecification::reset() {
    // The subtasks hold pointers into m_plan, so they go before the plan is cleared.
    releaseSubtasks();
    m_plan.clear();
    m_descriptionRefused = false;
    TaskSpecification::reset();
}
