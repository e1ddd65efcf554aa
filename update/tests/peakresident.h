// The peak resident memory of the test process itself (VmHWM), for tests that compare what two
// runs of the same work cost. Linux only: reads /proc/self/status and resets the peak through
// /proc/self/clear_refs.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

namespace testsupport {

// Sets the peak to the current resident size; false when the kernel does not allow it.
inline bool resetPeakResident() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Peak resident size in bytes since the start or the last reset; -1 when not known.
inline qint64 peakResident() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("VmHWM:")) continue;
        bool ok = false;
        const qint64 kib = line.mid(6).simplified().split(' ').value(0).toLongLong(&ok);
        return ok ? kib * 1024 : -1;
    }
    return -1;
}

}  // namespace testsupport
