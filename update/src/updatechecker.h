// Asks the versions service which version each update channel offers; answers once with
// update_available (empty when anything failed) and then deletes itself.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include "updateversions.h"

class HTTPDownloader;

class UpdateChecker : public QObject {
    Q_OBJECT
public:
    explicit UpdateChecker(QObject* parent);
    // Stops a request still in flight, so that its thread never outlives the application.
    ~UpdateChecker() override;

    void requestVersions();

    // The pair of channel 0 "stable", 1 "beta", 2 "alpha"; two empty texts otherwise.
    static QPair<QString, QString> versionForChannel(const UpdateVersions& versions, int channel);

    // The table for an answer body; empty when the body is not one complete Versions message.
    static UpdateVersions versionsFromAnswer(const QByteArray& body);

signals:
    void update_available(const UpdateVersions& versions);

public slots:
    void on_updateCheckAvailable(const QByteArray& updateData);

private:
    QPointer<HTTPDownloader> m_downloader;
};
