#include "updateinidata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "configuration.h"
#include "owndirectory.h"
#include "ownfile.h"

namespace {

const QString kCurrent = QStringLiteral("current");
// Far more than the record and the few settings the file holds.
const qint64 kMaxFileBytes = 1 << 20;

bool writeRecord(QSettings& ini, int version, const QString& dir, const QString& hw3dir,
                 const QString& type) {
    ini.beginGroup(kCurrent);
    ini.setValue(QStringLiteral("version"), version);
    ini.setValue(QStringLiteral("dir"), dir);
    ini.setValue(QStringLiteral("hw3dir"), hw3dir);
    ini.setValue(QStringLiteral("type"), type);
    ini.endGroup();
    ini.sync();
    return ini.status() == QSettings::NoError;
}

void copyGroup(const QSettings& from, QSettings& to, const QString& group) {
    for (const QString& key : from.allKeys()) {
        if (key.startsWith(group + '/')) to.setValue(key, from.value(key));
    }
}

}  // namespace

QString UpdateIniData::iniPath() {
    return QFileInfo(Configuration::updaterDir() + "/update.ini").absoluteFilePath();
}

bool UpdateIniData::get(int* version, QString* type, QString* dir, QString* hw3dir) {
    QSettings ini(iniPath(), QSettings::IniFormat);
    ini.beginGroup(kCurrent);
    bool versionOk = false;
    const int storedVersion = ini.value(QStringLiteral("version")).toString().toInt(&versionOk);
    const QString storedDir = ini.value(QStringLiteral("dir")).toString();
    const QString storedHw3dir = ini.value(QStringLiteral("hw3dir")).toString();
    const QString storedType = ini.value(QStringLiteral("type")).toString();
    qDebug() << "get" << iniPath() << storedVersion << storedDir << storedHw3dir << storedType;
    if (!versionOk || storedType.isEmpty() || storedDir.isEmpty() || !QFileInfo::exists(storedDir))
        return false;
    if (version) *version = storedVersion;
    if (type) *type = storedType;
    if (dir) *dir = storedDir;
    if (hw3dir) *hw3dir = storedHw3dir;
    return true;
}

bool UpdateIniData::modify(int version, const QString& dir, const QString& hw3dir,
                           const QString& type) {
    qDebug() << "modify" << iniPath() << version << dir << hw3dir << type;
    QSettings ini(iniPath(), QSettings::IniFormat);
    return writeRecord(ini, version, dir, hw3dir, type);
}

bool UpdateIniData::modifyTempIni(const QString& dir) {
    const QString handOver = dir + "/update.ini";
    qDebug() << "modifyTempIni" << handOver;
    int version = 0;
    QString type, recordDir, hw3dir;
    if (!get(&version, &type, &recordDir, &hw3dir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    const QSettings updaterIni(iniPath(), QSettings::IniFormat);
    QSettings ini(handOver, QSettings::IniFormat);
    copyGroup(updaterIni, ini, QStringLiteral("update"));
    copyGroup(updaterIni, ini, QStringLiteral("Channel"));
    return writeRecord(ini, version, recordDir, hw3dir, Configuration::defaultClientType(1));
}

bool UpdateIniData::recordsSession(const QString& sessionDir, const QString& installDir) {
    const auto canonical = [](const QString& path) {
        return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
    };
    const QString self = canonical(sessionDir), install = canonical(installDir);
    const QString handOver = sessionDir + "/update.ini";
    if (self.isEmpty() || install.isEmpty() || !QFileInfo(handOver).isFile()) return false;
    const QSettings record(handOver, QSettings::IniFormat);
    return canonical(record.value(kCurrent + "/hw3dir").toString()) == install &&
           canonical(record.value(kCurrent + "/dir").toString()) == self;
}

bool UpdateIniData::removeRecord() {
    const QString path = iniPath();
    if (!QFileInfo::exists(path)) return true;
    bool empty = false;
    {
        QSettings ini(path, QSettings::IniFormat);
        ini.remove(kCurrent);
        ini.sync();
        if (ini.status() != QSettings::NoError) return false;
        empty = ini.allKeys().isEmpty();
    }
    return !empty || QFile::remove(path);
}

bool UpdateIniData::makeOwn() {
    const QString path = iniPath();
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // Nothing there, one this process may write anyway, or what is no plain file: as it is.
    if (::lstat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        owndirectory::isOwn(info) ||
        ::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) == 0)
        return true;
    QFile file(path);
    QByteArray bytes;
    if (info.st_size > kMaxFileBytes || !file.open(QIODevice::ReadOnly) ||
        (bytes = file.read(kMaxFileBytes + 1)).size() > kMaxFileBytes ||
        file.error() != QFileDevice::NoError ||
        !ownfile::replace(path, bytes, info.st_mode & 0777)) {
        qDebug() << "Cannot make update.ini of user" << info.st_uid << "this user's own:" << path;
        return false;
    }
    qDebug() << "Made update.ini of user" << info.st_uid << "this user's own:" << path;
    return true;
}
