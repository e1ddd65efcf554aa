/*
 * Waiting here means pumping the calling thread's Qt event loop in short slices, so handlers run
 * inside the wait. The plant functions create an entry with one system call, some after writing a
 * file first, and report failure as false. symlink, mkdir and mkfifo fail on a name that already
 * exists, so those plants need a path still unused.
 */
#include "testsupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "otheruser.h"

namespace testsupport {

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// The name beside path's.
QString beside(const QString& path, const QString& name) {
    return QFileInfo(path).absolutePath() + "/" + name;
}

}  // namespace

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // Asks once more, so a condition that came true in the last slice still counts.
        if (clock.elapsed() > timeout.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() leaves DeferredDelete events queued; without this, objects given to
        // deleteLater() would outlive the wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}

void spin(std::chrono::milliseconds duration) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

QByteArray noise(int size, quint32 seed) {
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes everywhere. The
        // low bits of such a generator repeat quickly, hence bits 16 to 23: seed 1 becomes
        // 1103527590 and yields 0xC6.
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

void PrintTo(const PlantedFile& planted, std::ostream* os) {
    *os << planted.name;
}

bool plantLinkToAFile(const QString& path) {
    const QString target = beside(path, "target");
    return writeFile(target, "kept") &&
           ::symlink(native(target).constData(), native(path).constData()) == 0;
}

bool plantDanglingLink(const QString& path) {
    return ::symlink(native(beside(path, "nowhere")).constData(), native(path).constData()) == 0;
}

bool plantDirectory(const QString& path) {
    return ::mkdir(native(path).constData(), 0700) == 0;
}

bool plantFifo(const QString& path) {
    return ::mkfifo(native(path).constData(), 0600) == 0;
}

bool plantOtherUsersFile(const QString& path) {
    return writeFile(path, "") && ::chmod(native(path).constData(), 0600) == 0 &&
           ::chown(native(path).constData(), OtherUser::kId, OtherUser::kId) == 0;
}

}  // namespace testsupport
