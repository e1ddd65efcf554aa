#include "maintaskspecification.h"

#include "configuration.h"
#include "unavailablesteptaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* nam, Configuration* config,
                                             QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_networkManager(nam), m_config(config) {}

void MainTaskSpecification::execute() {
    emit message(QStringLiteral("Starting update process for ") +
                 (m_config->type() != 0 ? "client" : "updater"));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart() {
    auto step = [this](const char* name, qreal weight) {
        addSubtask(new UnavailableStepTaskSpecification(QString::fromLatin1(name), this, weight));
    };
    step("product description download", 0.1);
    step("download planning", 0.05);
    step("file download", 0.4);
    step("pre-install command", 0.1);
    if (m_config->type() == 1) {
        step("file replacement", 0.4);
        step("file deletion", 0.05);
    } else {
        step("updater unpacking", 0.4);
    }
    step("post-install command", 0.1);
    setState(TASK_RUNNING);
    startSubtasks();
}

void MainTaskSpecification::reset() {
    releaseSubtasks();
    TaskSpecification::reset();
}
