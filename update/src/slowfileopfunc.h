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
    // For a destination that could not be written (error: its errno): emits error with a text
    // that names the destination and the reason, so that the user sees which file the step
    // could not put in place and why, and returns false.
    bool writeFailed(int error);

    const QString m_src;
    const QString m_patch;
    const QString m_dst;
};
