#include "slowfileopfunc.h"

SlowFileOpFunc::SlowFileOpFunc(const QString& src, const QString& dst) : m_src(src), m_dst(dst) {}

SlowFileOpFunc::SlowFileOpFunc(const QString& src, const QString& patch, const QString& dst)
    : m_src(src), m_patch(patch), m_dst(dst) {}
