// Fetches one planned file into the temporary directory and checks it. A given digest is
// decisive: a file that fails its check is removed and the task fails, so nothing unverified
// is ever installed or reused by a later run.
#pragma once

#include "composedtaskspecification.h"
#include "updateplan.h"

class CheckSignatureTaskSpecification;
class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

class DownloadFileTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    DownloadFileTaskSpecification(const DownloadEntry& entry, QNetworkAccessManager* manager,
                                  Configuration* config, QObject* parent, qreal weight);

    void execute() override { makeSubtasksAndStart(); }
    void reset() override;
    void makeSubtasksAndStart();

public slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    DownloadEntry m_Entry;
    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
    DownloadTaskSpecification* m_Download = nullptr;
};
