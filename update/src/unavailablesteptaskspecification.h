// Stands in for an update step that this build of the updater does not contain: it says so and
// fails, so that a run can never end as a success without doing its work.
#pragma once

#include <QString>

#include "taskspecification.h"

class UnavailableStepTaskSpecification : public TaskSpecification {
    Q_OBJECT
public:
    UnavailableStepTaskSpecification(const QString& stepName, QObject* parent, qreal weight);
    void execute() override;

private:
    QString m_stepName;
};
