// The download step: makes the directories the planned downloads need inside the temporary
// directory, then fetches and checks every planned file, at most m_streams (capped at 6) at
// once. Reports the planned total as the download total.
#pragma once

#include <QList>

#include "composedtaskspecification.h"
#include "updateplan.h"

class Configuration;
class QNetworkAccessManager;

class DownloadFileListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    // The list is the plan's, filled before this task executes; not owned.
    DownloadFileListTaskSpecification(const QList<DownloadEntry>* list,
                                      QNetworkAccessManager* manager, Configuration* config,
                                      QObject* parent, qreal weight);

    void execute() override { makeSubtasksAndStart(); }
    void reset() override;
    void getDownloadStats(qint64* received, qint64* total, qint64* sinceLastPoll,
                          bool* active) override;
    void makeSubtasksAndStart();

    static const int kMaxStreams = 6;

private:
    bool createTargetDirs();

    const QList<DownloadEntry>* m_List;
    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
    qint64 m_PlannedTotal = 0;
};
