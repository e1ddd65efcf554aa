/*
 * Holds the paths of a file step and turns a failed write's errno into a readable error signal.
 */
#include "slowfileopfunc.h"

#include <cstring>

SlowFileOpFunc::SlowFileOpFunc(const QString& src, const QString& dst) : m_src(src), m_dst(dst) {}

SlowFileOpFunc::SlowFileOpFunc(const QString& src, const QString& patch, const QString& dst)
    : m_src(src), m_patch(patch), m_dst(dst) {}

bool SlowFileOpFunc::writeFailed(int error) {
    // The parameter hides the signal's name, hence this.
    emit this->error(QStringLiteral("Could not write '%1': %2")
                         .arg(m_dst, QString::fromLocal8Bit(std::strerror(error))));
    return false;
}
