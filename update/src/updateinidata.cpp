#include "updateinidata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <memory>

#include "configuration.h"
#include "ownfile.h"

namespace {

const QString kCurrent = QStringLiteral("current");
// Far more than the record and the few settings the file holds.
const qint64 kMaxFileBytes = 1 << 20;
// The record and the settings are no secret; only the file's owner may change them.
const mode_t kFreshMode = 0644;

// What is at an update.ini's name, as this run may use it.
struct Found {
    enum Kind {
        Missing,  // nothing
        Usable,   // a plain file of this user, the directory's owner or root; read into bytes
        Stale,    // anything else that is no doing of this user or the owner, or cannot be read
        NotPlain  // a link, FIFO, directory... of this user or the directory's owner
    };
    Kind kind = Missing;
    QByteArray bytes;
    struct stat info {};       // of the usable file
    struct stat directory {};  // of the directory the name is in
    int error = 0;             // why it could not be used, when an errno says
};

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

Found find(const QString& path) {
    Found found;
    const QByteArray native = QFile::encodeName(path);
    if (::stat(QFile::encodeName(QFileInfo(path).path()).constData(), &found.directory) != 0) {
        found.error = errno;
        return found;
    }
    const uid_t self = ::geteuid(), owner = found.directory.st_uid;
    if (ownfile::read(path, kMaxFileBytes, {owner, uid_t(0)}, &found.bytes, &found.info,
                      &found.error)) {
        found.kind = Found::Usable;
        return found;
    }
    struct stat at {};
    if (::lstat(native.constData(), &at) != 0) {
        if (errno != ENOENT) found.kind = Found::Stale;
        return found;
    }
    found.kind = (at.st_uid == self || at.st_uid == owner) && !S_ISREG(at.st_mode) ? Found::NotPlain
                                                                                   : Found::Stale;
    qDebug() << "update.ini is no plain file this run may use:" << path << "of user" << at.st_uid
             << "mode" << QString::number(at.st_mode, 8)
             << (found.error != 0 ? errorText(found.error) : QString());
    return found;
}

// Who a file written in place of found is given to: the directory's owner where this run is
// root in another user's directory (the group kept where the file was theirs), else no one:
// the file is this user's.
struct Owner {
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};

Owner ownerFor(const Found& found) {
    const struct stat& dir = found.directory;
    if (::geteuid() != 0 || dir.st_uid == 0) return {};
    const bool theirs = found.kind == Found::Usable && found.info.st_uid == dir.st_uid;
    return {dir.st_uid, theirs ? found.info.st_gid : dir.st_gid};
}

uid_t ownerUid(const Found& found) {
    const Owner owner = ownerFor(found);
    return owner.uid == uid_t(-1) ? ::geteuid() : owner.uid;
}

// The usable file's mode, which its owner may narrow, less what lets others write it; the owner
// keeps reading and writing it.
mode_t modeFor(const Found& found) {
    return found.kind == Found::Usable ? (found.info.st_mode & 0644) | 0600 : kFreshMode;
}

bool store(const QString& path, const Found& found, const QByteArray& bytes) {
    const Owner owner = ownerFor(found);
    return ownfile::replace(path, bytes, modeFor(found), owner.uid, owner.gid);
}

// QSettings reads and writes a file by name, which in the updater directory others may
// replace: it works here on a copy in a directory of this process's own. A line QSettings cannot
// parse (one without '=' that is no section header, a '#' line among them) costs that line alone:
// the settings are those of the other lines, and the text written leaves it out.
class IniCopy {
public:
    // from names the file the bytes are of, for the log.
    IniCopy(const QByteArray& bytes, const QString& from)
        : m_dir(QDir::tempPath() + QStringLiteral("/hollerwire_ini_XXXXXX")) {
        if (!m_dir.isValid()) {
            m_error = m_dir.errorString();
            return;
        }
        if (!ownfile::replace(path(kRead), bytes)) {
            m_error = errorText(errno);
            return;
        }
        m_settings = std::make_unique<QSettings>(path(kRead), QSettings::IniFormat);
        // QSettings parses on the first access, and its status tells only then.
        const bool anyKey = !m_settings->allKeys().isEmpty();
        if (m_settings->status() == QSettings::FormatError) {
            m_unreadable = !anyKey;
            qDebug() << "update.ini has lines that are no setting, left out:" << from
                     << (anyKey ? "" : "(not one setting in it)");
        }
    }
    // Null when the copy could not be made; why() then says why.
    QSettings* settings() const { return m_settings.get(); }
    QString why() const { return m_error; }
    // True when the file had content and not one line of it was a setting.
    bool unreadable() const { return m_unreadable; }

    // The text of the settings with their changes; false, with *why, when it could not be made.
    // QSettings keeps the status of its parse through every later sync, so it cannot tell a
    // write that failed: the text is written by a second QSettings to a new file, whose status
    // is that of the write alone.
    bool text(QByteArray* bytes, QString* why) const {
        bytes->clear();
        const QStringList keys = m_settings->allKeys();
        if (keys.isEmpty()) return true;  // QSettings writes no file for no setting
        const QString written = path(kWritten);
        QFile::remove(written);
        {
            QSettings out(written, QSettings::IniFormat);
            for (const QString& key : keys) out.setValue(key, m_settings->value(key));
            out.sync();
            if (out.status() != QSettings::NoError) {
                *why = QStringLiteral("the settings could not be written to %1").arg(written);
                return false;
            }
        }
        QFile file(written);
        if (!file.open(QIODevice::ReadOnly)) {
            *why = file.errorString();
            return false;
        }
        *bytes = file.readAll();
        if (file.error() == QFileDevice::NoError) return true;
        *why = file.errorString();
        return false;
    }

private:
    static constexpr const char* kRead = "read.ini";
    static constexpr const char* kWritten = "written.ini";
    QString path(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

    QTemporaryDir m_dir;
    std::unique_ptr<QSettings> m_settings;
    QString m_error;
    bool m_unreadable = false;
};

// Why what find found at a name is no file to write the record into.
QString unusableText(const Found& found) {
    return QStringLiteral("it is not a plain file this run may use") +
           (found.error != 0 ? QStringLiteral(" (%1)").arg(errorText(found.error)) : QString());
}

void setRecord(QSettings& ini, int version, const QString& dir, const QString& hw3dir,
               const QString& type) {
    ini.beginGroup(kCurrent);
    ini.setValue(QStringLiteral("version"), version);
    ini.setValue(QStringLiteral("dir"), dir);
    ini.setValue(QStringLiteral("hw3dir"), hw3dir);
    ini.setValue(QStringLiteral("type"), type);
    ini.endGroup();
}

// Writes the record into the file at path, keeping its other keys, and copies groups of from
// into it first; false, with *why (may be null) a clause for the user, when what is there may
// not be used or the file could not be written.
bool writeRecord(const QString& path, int version, const QString& dir, const QString& hw3dir,
                 const QString& type, QString* why, const QVariantMap& from = {}) {
    QString reason;
    const bool written = [&] {
        const Found found = find(path);
        if (found.kind != Found::Usable && found.kind != Found::Missing) {
            reason = unusableText(found);
            return false;
        }
        const IniCopy copy(found.bytes, path);
        QSettings* ini = copy.settings();
        if (ini == nullptr) {
            reason = copy.why();
            return false;
        }
        for (auto it = from.cbegin(); it != from.cend(); ++it) ini->setValue(it.key(), it.value());
        setRecord(*ini, version, dir, hw3dir, type);
        QByteArray bytes;
        if (!copy.text(&bytes, &reason)) return false;
        if (store(path, found, bytes)) return true;
        reason = errorText(errno);
        return false;
    }();
    if (!written) qDebug() << "Cannot write the record to" << path << reason;
    if (!written && why != nullptr) *why = reason;
    return written;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

QString UpdateIniData::iniPath() {
    return QFileInfo(Configuration::updaterDir() + "/update.ini").absoluteFilePath();
}

QVariantMap UpdateIniData::settings(const QString& path) {
    const Found found = find(path);
    QVariantMap values;
    if (found.kind != Found::Usable) return values;
    const IniCopy copy(found.bytes, path);
    if (copy.settings() == nullptr) return values;
    for (const QString& key : copy.settings()->allKeys())
        values.insert(key, copy.settings()->value(key));
    return values;
}

bool UpdateIniData::get(int* version, QString* type, QString* dir, QString* hw3dir) {
    const QVariantMap ini = settings(iniPath());
    bool versionOk = false;
    const int storedVersion = ini.value(kCurrent + "/version").toString().toInt(&versionOk);
    const QString storedDir = ini.value(kCurrent + "/dir").toString();
    const QString storedHw3dir = ini.value(kCurrent + "/hw3dir").toString();
    const QString storedType = ini.value(kCurrent + "/type").toString();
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
                           const QString& type, QString* why) {
    qDebug() << "modify" << iniPath() << version << dir << hw3dir << type;
    return writeRecord(iniPath(), version, dir, hw3dir, type, why);
}

bool UpdateIniData::modifyTempIni(const QString& dir, QString* why) {
    const QString handOver = dir + "/update.ini";
    qDebug() << "modifyTempIni" << handOver;
    int version = 0;
    QString type, recordDir, hw3dir;
    if (!get(&version, &type, &recordDir, &hw3dir)) {
        qDebug() << "Failed to read existing update.ini";
        if (why != nullptr) *why = QStringLiteral("there is no valid record to hand over");
        return false;
    }
    QVariantMap carried;
    const QVariantMap updater = settings(iniPath());
    for (auto it = updater.cbegin(); it != updater.cend(); ++it) {
        if (it.key().startsWith(QLatin1String("update/")) ||
            it.key().startsWith(QLatin1String("Channel/")))
            carried.insert(it.key(), it.value());
    }
    return writeRecord(handOver, version, recordDir, hw3dir, Configuration::defaultClientType(1),
                       why, carried);
}

bool UpdateIniData::recordsSession(const QString& sessionDir, const QString& installDir) {
    const auto canonical = [](const QString& path) {
        return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
    };
    const QString self = canonical(sessionDir), install = canonical(installDir);
    if (self.isEmpty() || install.isEmpty()) return false;
    const QVariantMap record = settings(sessionDir + "/update.ini");
    return canonical(record.value(kCurrent + "/hw3dir").toString()) == install &&
           canonical(record.value(kCurrent + "/dir").toString()) == self;
}

bool UpdateIniData::removeRecord() {
    const QString path = iniPath();
    const Found found = find(path);
    if (found.kind == Found::Missing) return true;
    if (found.kind != Found::Usable) return false;
    const IniCopy copy(found.bytes, path);
    QSettings* ini = copy.settings();
    if (ini == nullptr) return false;
    ini->remove(kCurrent);
    QByteArray bytes;
    QString why;
    if (!copy.text(&bytes, &why)) return false;
    if (!ini->allKeys().isEmpty()) return store(path, found, bytes);
    // Nothing else is left: the name goes, while it still is the file read.
    const QByteArray native = QFile::encodeName(path);
    struct stat named {};
    return ::lstat(native.constData(), &named) == 0 && sameFile(named, found.info) &&
           ::unlink(native.constData()) == 0;
}

bool UpdateIniData::makeOwn(QString* why) {
    const QString path = iniPath();
    const Found found = find(path);
    switch (found.kind) {
        case Found::Missing:
        case Found::NotPlain:
            return true;
        case Found::Usable: {
            // Content in which QSettings finds not one setting holds nothing a run could use
            // or keep; it is kept aside for whoever wrote it rather than written over.
            if (IniCopy(found.bytes, path).unreadable()) break;
            if (found.info.st_uid == ownerUid(found) && (found.info.st_mode & 022) == 0)
                return true;
            if (!store(path, found, found.bytes)) {
                qDebug() << "Cannot make update.ini of user" << found.info.st_uid
                         << "the installation's owner's:" << path;
                *why = QStringLiteral("Could not write the update session record to %1.").arg(path);
                return false;
            }
            qDebug() << "Made update.ini of user" << found.info.st_uid
                     << "the installation's owner's:" << path;
            return true;
        }
        case Found::Stale:
            break;
    }
    const QString aside = ownfile::moveAside(path, QStringLiteral(".stale"));
    if (aside.isEmpty()) {
        const int error = errno;
        *why = QStringLiteral(
                   "The update settings file %1 is not one this run may use, and it "
                   "cannot be put aside: %2.")
                   .arg(path, errorText(error));
        qDebug().noquote() << *why;
        return false;
    }
    qDebug() << "Put update.ini aside as" << aside;
    return true;
}
