// The pool-side work of a slow file step; keeps its own copies of the paths.
#pragma once

#include <QString>

#include "asyncfunc.h"

class SlowFileOpFunc : public ASyncFunc {
    Q_OBJECT
public:
    SlowFileOpFunc(const QString& src, const QString& dst);
    SlowFileOpFunc(const QString& src, const QString& patch, const QString& dst);

protected:
    const QString m_src;
    const QString m_patch;
    const QString m_dst;
};
