/*
 * Holds what the file steps have in common: their paths, their failure text and the handling of
 * their result. runDone adds the rollback entry or the failure message, then leaves the rest to
 * the base class.
 */
#include "slowfileopspecification.h"

#include "rollbackdatalist.h"

// A step without a patch passes an empty patch path on.
SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureText,
                                                 RollbackDataList* rollback, const QString& src,
                                                 const QString& dst, QObject* parent, qreal weight)
    : SlowFileOpSpecification(failureText, rollback, src, QString(), dst, parent, weight) {}

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureText,
                                                 RollbackDataList* rollback, const QString& src,
                                                 const QString& patch, const QString& dst,
                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight),
      m_rollback(rollback),
      m_src(src),
      m_patch(patch),
      m_dst(dst),
      m_failureText(failureText) {}

void SlowFileOpSpecification::runDone(bool ok) {
    // Without a rollback list a success simply goes unrecorded.
    if (ok && m_rollback != nullptr)
        m_rollback->append(RollbackData(RollbackData::FILE_CREATE, m_dst));
    if (!ok) emit message(m_failureText);
    ASyncTaskSpecification::runDone(ok);
}
