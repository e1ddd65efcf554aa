// The root of one update run: fetch and verify the product description, plan, download,
// pre-install commands, install (client files, or the updater's own files), post-install
// commands - strictly one after another.
#pragma once

#include "composedtaskspecification.h"
#include "updateplan.h"

class Configuration;
class QNetworkAccessManager;

class MainTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager* nam, Configuration* config, QObject* parent,
                          qreal weight);

    void execute() override;
    void reset() override;
    void makeSubtasksAndStart();

    const UpdatePlan& plan() const { return m_plan; }
    // The run failed because the product description was refused (and removed).
    bool descriptionRefused() const { return m_descriptionRefused; }

private:
    QNetworkAccessManager* m_networkManager;
    Configuration* m_config;
    UpdatePlan m_plan;
    bool m_descriptionRefused = false;
};
