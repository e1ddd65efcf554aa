// Checks one file on the worker pool (see CheckSigFunc). With failOnMismatch a failed check
// fails the task; otherwise it only reports "Signature check failed for %1" and finishes.
// With deleteOnMismatch a file that failed the check is removed, so nothing unverified stays
// behind to be trusted later.
#pragma once

#include <QString>

#include "asynctaskspecification.h"

class CheckSignatureTaskSpecification : public ASyncTaskSpecification {
    Q_OBJECT
public:
    CheckSignatureTaskSpecification(const QString& filePath, const QString& expectedHash,
                                    bool failOnMismatch, QObject* parent, qreal weight);

    void setDeleteOnMismatch(bool on) { m_DeleteOnMismatch = on; }

    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

signals:
    void checkDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    QString m_FilePath;
    QString m_ExpectedHash;
    bool m_FailOnMismatch;
    bool m_DeleteOnMismatch = false;
};
