// The peak resident memory (VmHWM) of the test process itself, for tests that compare what two
// runs of the same work cost, or of a process it started. Linux only: reads /proc/<pid>/status
// and resets the peak of the test process through /proc/self/clear_refs.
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

// Peak resident size in bytes of the process whose status file /proc gives at path, since its
// start or its last reset; -1 when not known.
inline qint64 peakResidentAt(const QString& statusPath) {
    QFile status(statusPath);
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("VmHWM:")) continue;
        bool ok = false;
        const qint64 kib = line.mid(6).simplified().split(' ').value(0).toLongLong(&ok);
        return ok ? kib * 1024 : -1;
    }
    return -1;
}

// Peak resident size in bytes since the start or the last reset; -1 when not known.
inline qint64 peakResident() {
    return peakResidentAt(QStringLiteral("/proc/self/status"));
}

// The same for another process (a child the test started), while it runs.
inline qint64 peakResident(qint64 pid) {
    return peakResidentAt(QStringLiteral("/proc/%1/status").arg(pid));
}

}  // namespace testsupport
