#include "otheruser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace testsupport {

namespace {

QStringList asOtherUser(const QStringList& argv) {
    const QString id = QString::number(OtherUser::kId);
    return QStringList{"--reuid=" + id, "--regid=" + id, "--clear-groups"} + argv;
}

}  // namespace

QString OtherUser::unavailable() {
    if (::geteuid() != 0) return "acting as another user needs root";
    if (QStandardPaths::findExecutable("setpriv").isEmpty()) return "no setpriv here";
    return {};
}

bool OtherUser::shareDirectory(const QString& top, const QString& dir) {
    const QFileDevice::Permissions passable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    for (QString at = QFileInfo(dir).absolutePath(); at.startsWith(top);
         at = QFileInfo(at).absolutePath()) {
        if (!QFile::setPermissions(at, passable)) return false;
        if (at == top) break;
    }
    const QByteArray native = QFile::encodeName(dir);
    return ::chown(native.constData(), kId, kId) == 0 && ::chmod(native.constData(), 01777) == 0 &&
           run({"test", "-w", dir});
}

bool OtherUser::run(const QStringList& argv) {
    QProcess process;
    process.start("setpriv", asOtherUser(argv));
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

std::unique_ptr<QProcess> OtherUser::start(const QStringList& argv) {
    auto process = std::make_unique<QProcess>();
    process->start("setpriv", asOtherUser(argv));
    process->waitForStarted(10000);
    return process;
}

}  // namespace testsupport
