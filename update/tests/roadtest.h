// In-process fixture for the file road's steps: a client-update configuration with its own
// temporary and install directories, the stand-in file server, and helpers to run a task to
// its end while recording its texts.
#pragma once

#include <QNetworkAccessManager>
#include <memory>

#include "configuration.h"
#include "inprocess.h"
#include "sandbox.h"
#include "taskspecification.h"
#include "testsupport.h"

namespace testsupport {

class RoadTest : public InProcessTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // type 1: client update, 0: updater update; for version 2 in <root>/temp and <root>/inst.
    Configuration* config(int type = 1);
    // Starts the stand-in serving <root>/srv; the base URL points at <root>/srv/files/.
    UpdateServiceStandin* serve(const QByteArray& faults = {});
    QString temp() const { return root() + "/temp"; }
    QString inst() const { return root() + "/inst"; }
    QString served(int version = 2) const {
        return root() + "/srv/files/" + QString::number(version);
    }

    // Executes the task and waits for its end; returns its texts.
    QStringList runToEnd(TaskSpecification* task,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

    QNetworkAccessManager manager;
    std::unique_ptr<Configuration> m_config;
    std::unique_ptr<UpdateServiceStandin> m_service;
};

}  // namespace testsupport
