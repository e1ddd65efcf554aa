/*
 * Running this step does no work: it enters the running state, logs and emits a text naming the
 * step, and fails before execute() returns.
 */
#include "unavailablesteptaskspecification.h"

#include <QDebug>

UnavailableStepTaskSpecification::UnavailableStepTaskSpecification(const QString& stepName,
                                                                   QObject* parent, qreal weight)
    : TaskSpecification(parent, weight), m_stepName(stepName) {}

void UnavailableStepTaskSpecification::execute() {
    setState(TASK_RUNNING);
    const QString text =
        QStringLiteral(
            "The %1 step is not available in this build of the updater; the update "
            "cannot continue.")
            .arg(m_stepName);
    qDebug() << text;
    // Emitted ahead of setFailed(), so the reason precedes the failure.
    emit message(text);
    setFailed();
}
