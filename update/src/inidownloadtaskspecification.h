// The first step of every run: makes sure the product description of the target version lies
// unpacked in the temporary directory beside its signature, and that the signature verifies
// with the embedded public key. Files an interrupted run left behind are reused; a description
// that fails its check is removed with its packed form and signature, so the next run fetches
// them again.
#pragma once

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

class IniDownloadTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager* manager, Configuration* config,
                                 QObject* parent, qreal weight);

    void execute() override;
    void reset() override;
    void makeSubtasksAndStart();

public slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
};
