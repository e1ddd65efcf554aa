#include "updateinidata.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <iterator>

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

// A key QSettings reads that is no setting: a name with a NUL character (a NUL line, or a text
// in UTF-16, every other byte of which is NUL), or one QSettings does not store under that very
// name. It stores a key with its empty names dropped (a name before, between or after slashes:
// "a//b", "a/", a key under "[]" or "[update/]", backslashes read as slashes) and no empty key at
// all, so such a key would be written back as another one or not at all, and value() does not
// find it. QSettings names a group as it stores a key, which is asked here.
bool isSetting(QSettings& ini, const QString& key) {
    if (key.isEmpty() || key.contains(QChar(0))) return false;
    ini.beginGroup(key);
    const bool storedAsRead = ini.group() == key;
    ini.endGroup();
    return storedAsRead;
}

// The text with its comment lines blanked: a line whose first character other than a blank is
// '#'. QSettings takes only ';' for a comment, and would read "#streams=5" as a key; a name
// escaped as "%23" is a key like any other. Lines end at '\n' or '\r', as QSettings reads them.
QByteArray withoutComments(const QByteArray& text, bool* removed) {
    QByteArray kept;
    kept.reserve(text.size());
    bool comment = false, lineStart = true;
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            comment = false;
            lineStart = true;
        } else if (lineStart && c != ' ' && c != '\t') {
            comment = c == '#';
            lineStart = false;
            if (comment) *removed = true;
        }
        if (!comment) kept += c;
    }
    return kept;
}

// Why a working copy could not be made or written, as a clause for the user: it is the
// temporary directory that needs room, not the file the record is for.
QString workingCopyFailure(const QString& reason) {
    return QStringLiteral(
               "its working copy in the temporary directory %1 could not be written (%2)")
        .arg(QDir::tempPath(), reason);
}

// QSettings reads and writes a file by name, which in the updater directory others may
// replace: it works here on copies in a directory of this process's own, one for each text.
class WorkingDirectory {
public:
    WorkingDirectory() : m_dir(QDir::tempPath() + QStringLiteral("/hollerwire_ini_XXXXXX")) {}
    // False, with *why, when it could not be made.
    bool made(QString* why) const {
        if (m_dir.isValid()) return true;
        *why = workingCopyFailure(m_dir.errorString());
        return false;
    }
    QString path(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

private:
    QTemporaryDir m_dir;
};

struct Parsed {
    QVariantMap settings;
    bool linesLeftOut = false;  // lines that are no setting
};

// The settings of an update.ini's text as QSettings reads them, less the lines that are no
// setting (comments, lines QSettings cannot parse, keys isSetting refuses): such a line costs
// itself alone. False, with *why, when the working copy could not be written.
bool parse(const QByteArray& text, Parsed* parsed, QString* why) {
    *parsed = {};
    if (text.isEmpty()) return true;
    const QByteArray settingLines = withoutComments(text, &parsed->linesLeftOut);
    const WorkingDirectory dir;
    if (!dir.made(why)) return false;
    const QString copy = dir.path("read.ini");
    if (!ownfile::replace(copy, settingLines)) {
        *why = workingCopyFailure(errorText(errno));
        return false;
    }
    // A new name each time: QSettings keeps what it parsed of a name for the next reader of it.
    QSettings ini(copy, QSettings::IniFormat);
    for (const QString& key : ini.allKeys()) {
        if (isSetting(ini, key))
            parsed->settings.insert(key, ini.value(key));
        else
            parsed->linesLeftOut = true;
    }
    // QSettings parses on the first access, and its status tells only then.
    if (ini.status() == QSettings::FormatError) parsed->linesLeftOut = true;
    return true;
}

// Why a text QSettings wrote did not come out whole: Qt 5.15 reports no error where its write
// failed (the buffered write that fails is lost when it closes the file). A file system that
// has not room enough for the text (its lock file and its last block) is taken as the cause.
QString notWrittenWhole(const QString& path, qint64 textBytes) {
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(QFileInfo(path).path()).constData(), &fs) == 0 &&
        qint64(fs.f_bavail) * qint64(fs.f_frsize) < textBytes + 2 * qint64(fs.f_frsize))
        return workingCopyFailure(errorText(ENOSPC));
    return workingCopyFailure(QStringLiteral("it did not read back whole"));
}

// A low estimate of the bytes of the text QSettings writes for settings.
qint64 textEstimate(const QVariantMap& settings) {
    qint64 bytes = 0;
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        bytes += it.key().size() + it.value().toStringList().join(QString()).size() + 2;
    return bytes;
}

// The text a QSettings of its own writes for settings (not empty) to a new file, and the
// settings it reads back as. False, with *why, when the text did not come out whole: QSettings
// or the read reported an error, or the text was cut short. A cut shows wherever it falls: each
// setting meant is one QSettings stores under its own name (isSetting), so each has a line of its
// own, which a cut either drops or leaves without the line end QSettings gives every line.
bool writeText(const QVariantMap& settings, QByteArray* text, QVariantMap* back, QString* why) {
    text->clear();
    back->clear();
    const WorkingDirectory dir;
    if (!dir.made(why)) return false;
    const QString written = dir.path("written.ini");
    bool whole = false;
    {
        QSettings out(written, QSettings::IniFormat);
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            out.setValue(it.key(), it.value());
        out.sync();
        whole = out.status() == QSettings::NoError;
    }
    QFile file(written);
    if (whole && file.open(QIODevice::ReadOnly)) {
        *text = file.readAll();
        whole = file.error() == QFileDevice::NoError && text->endsWith('\n');
    }
    Parsed parsed;
    if (whole && !parse(*text, &parsed, why)) return false;
    for (auto it = settings.cbegin(); whole && it != settings.cend(); ++it)
        whole = parsed.settings.contains(it.key());
    if (!whole) {
        *why = notWrittenWhole(written, qMax(textEstimate(settings), qint64(text->size())));
        text->clear();
        return false;
    }
    *back = parsed.settings;
    return true;
}

// The settings of meant that back holds with the same value.
QVariantMap sameIn(const QVariantMap& meant, const QVariantMap& back) {
    QVariantMap same;
    for (auto it = meant.cbegin(); it != meant.cend(); ++it) {
        const auto found = back.constFind(it.key());
        if (found != back.cend() && found.value() == it.value()) same.insert(it.key(), it.value());
    }
    return same;
}

// The text QSettings writes for the settings it can carry, in its layout; empty for none (it
// writes no file then). A setting whose value does not read back the same (QSettings writes some
// values as text it reads as another value) cannot be carried: the text is made again without
// it. Only a text read back as exactly the settings it is for is given, with those settings in
// *carried (may be null). False, with *why, when a text did not come out whole, or did not read
// back as its settings a second time.
bool compose(const QVariantMap& settings, QByteArray* text, QString* why,
             QVariantMap* carried = nullptr) {
    QVariantMap meant = settings;
    for (int pass = 0;; ++pass) {
        QVariantMap back;
        text->clear();
        if (!meant.isEmpty() && !writeText(meant, text, &back, why)) return false;
        if (back == meant) break;
        text->clear();
        if (pass > 0) {
            *why = QStringLiteral("the text written for its settings does not read back as them");
            return false;
        }
        const QVariantMap same = sameIn(meant, back);
        // The key alone: a value may be a proxy's address with its password.
        for (auto it = meant.cbegin(); it != meant.cend(); ++it)
            if (!same.contains(it.key()))
                qDebug() << "update.ini setting that does not read back the same, left out:"
                         << it.key();
        meant = same;
    }
    if (carried != nullptr) *carried = meant;
    return true;
}

// Why what find found at a name is no file to write the record into.
QString unusableText(const Found& found) {
    return QStringLiteral("it is not a plain file this run may use") +
           (found.error != 0 ? QStringLiteral(" (%1)").arg(errorText(found.error)) : QString());
}

// The settings of the usable file found, or none where nothing was found; false, with *why,
// when what is there may not be used or could not be read.
bool settingsOf(const Found& found, const QString& path, QVariantMap* settings, QString* why) {
    settings->clear();
    if (found.kind != Found::Usable && found.kind != Found::Missing) {
        *why = unusableText(found);
        return false;
    }
    Parsed parsed;
    if (!parse(found.bytes, &parsed, why)) return false;
    if (parsed.linesLeftOut)
        qDebug() << "update.ini has lines that are no setting, left out:" << path;
    *settings = parsed.settings;
    return true;
}

struct Record {
    int version = 0;
    QString dir, hw3dir, type;
};

QVariantMap recordSettings(const Record& record) {
    return {{kCurrent + QStringLiteral("/version"), record.version},
            {kCurrent + QStringLiteral("/dir"), record.dir},
            {kCurrent + QStringLiteral("/hw3dir"), record.hw3dir},
            {kCurrent + QStringLiteral("/type"), record.type}};
}

// The record in the settings of the updater file: valid with a numeric version, a type, and a
// dir that exists. *record is untouched otherwise.
bool validRecord(const QVariantMap& ini, Record* record) {
    bool versionOk = false;
    const Record stored{ini.value(kCurrent + "/version").toString().toInt(&versionOk),
                        ini.value(kCurrent + "/dir").toString(),
                        ini.value(kCurrent + "/hw3dir").toString(),
                        ini.value(kCurrent + "/type").toString()};
    qDebug() << "get" << UpdateIniData::iniPath() << stored.version << stored.dir << stored.hw3dir
             << stored.type;
    if (!versionOk || stored.type.isEmpty() || stored.dir.isEmpty() ||
        !QFileInfo::exists(stored.dir))
        return false;
    *record = stored;
    return true;
}

bool isRecordKey(const QString& key) {
    return key == kCurrent || key.startsWith(kCurrent + QLatin1Char('/'));
}

// The settings that are the record's, or with record false those that are not.
QVariantMap recordPart(QVariantMap settings, bool record) {
    for (auto it = settings.begin(); it != settings.end();)
        it = isRecordKey(it.key()) != record ? settings.erase(it) : std::next(it);
    return settings;
}

QString overBoundText() {
    return QStringLiteral("with the record it would be over %1 KiB").arg(kMaxFileBytes / 1024);
}

// What a write of the record does with a file whose settings, written with the record, would
// be over the bound: put it aside as a file over the bound is (the updater file, which the
// owner wrote), or fail.
enum class OverBound { PutAside, Fail };

// Writes the keys of added into the file at path, keeping its other settings; false, with
// *why (may be null) a clause for the user, when what is there may not be used or the file
// could not be written. The file is replaced only by a text read back whole.
bool writeRecord(const QString& path, const QVariantMap& added, OverBound overBound, QString* why) {
    QString reason;
    const bool written = [&] {
        Found found = find(path);
        QVariantMap settings;
        if (!settingsOf(found, path, &settings, &reason)) return false;
        for (auto it = added.cbegin(); it != added.cend(); ++it)
            settings.insert(it.key(), it.value());
        QByteArray text;
        QVariantMap carried;
        if (!compose(settings, &text, &reason, &carried)) return false;
        // What was added besides the record is carried as the file's own settings are.
        const QVariantMap record = recordPart(added, true);
        if (sameIn(record, carried) != record) {
            reason = QStringLiteral("the record does not read back as written");
            return false;
        }
        if (text.size() > kMaxFileBytes) {
            // The record alone, made before the file is put aside.
            if (overBound == OverBound::Fail || found.kind != Found::Usable ||
                !compose(added, &text, &reason) || text.size() > kMaxFileBytes) {
                if (reason.isEmpty()) reason = overBoundText();
                return false;
            }
            const QString aside = ownfile::moveAside(path, QStringLiteral(".stale"));
            if (aside.isEmpty()) {
                reason = overBoundText() + QStringLiteral(", and it cannot be put aside: ") +
                         errorText(errno);
                return false;
            }
            qDebug() << "Put update.ini aside as" << aside << "(" << overBoundText() << ")";
            found = find(path);
            if (found.kind != Found::Missing) {
                reason = unusableText(found);
                return false;
            }
        }
        if (store(path, found, text)) return true;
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
    QString why;
    if (found.kind != Found::Usable || !settingsOf(found, path, &values, &why)) {
        if (!why.isEmpty()) qDebug() << "Cannot read" << path << why;
        return {};
    }
    return values;
}

bool UpdateIniData::get(int* version, QString* type, QString* dir, QString* hw3dir) {
    Record stored;
    if (!validRecord(settings(iniPath()), &stored)) return false;
    if (version) *version = stored.version;
    if (type) *type = stored.type;
    if (dir) *dir = stored.dir;
    if (hw3dir) *hw3dir = stored.hw3dir;
    return true;
}

bool UpdateIniData::modify(int version, const QString& dir, const QString& hw3dir,
                           const QString& type, QString* why) {
    qDebug() << "modify" << iniPath() << version << dir << hw3dir << type;
    return writeRecord(iniPath(), recordSettings({version, dir, hw3dir, type}), OverBound::PutAside,
                       why);
}

QString UpdateIniData::notWrittenText(const QString& path, const QString& why) {
    return QStringLiteral("Could not write the update session record to %1: %2.").arg(path, why);
}

bool UpdateIniData::modifyTempIni(const QString& dir, QString* why) {
    const QString handOver = dir + "/update.ini";
    qDebug() << "modifyTempIni" << handOver;
    const QString path = iniPath();
    const Found found = find(path);
    QVariantMap updater;
    Record stored;
    QString reason;
    // A file that cannot be read now is not taken for one without a record.
    if ((found.kind != Found::Usable || settingsOf(found, path, &updater, &reason)) &&
        !validRecord(updater, &stored))
        reason = QStringLiteral("there is no valid record to hand over");
    if (!reason.isEmpty()) {
        qDebug() << "Failed to read existing update.ini" << reason;
        if (why != nullptr) *why = reason;
        return false;
    }
    QVariantMap added;
    for (auto it = updater.cbegin(); it != updater.cend(); ++it) {
        if (it.key().startsWith(QLatin1String("update/")) ||
            it.key().startsWith(QLatin1String("Channel/")))
            added.insert(it.key(), it.value());
    }
    stored.type = Configuration::defaultClientType(1);
    const QVariantMap handed = recordSettings(stored);
    for (auto it = handed.cbegin(); it != handed.cend(); ++it) added.insert(it.key(), it.value());
    return writeRecord(handOver, added, OverBound::Fail, why);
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
    // Where the settings cannot be read or their text cannot be made whole, the file stays as it
    // is: a record of a session that is gone counts as none.
    QVariantMap settings;
    QString why;
    if (!settingsOf(found, path, &settings, &why)) {
        qDebug() << "Cannot drop the record from" << path << why;
        return false;
    }
    settings = recordPart(settings, false);
    if (!settings.isEmpty()) {
        QByteArray text;
        if (compose(settings, &text, &why) && store(path, found, text)) return true;
        qDebug() << "Cannot drop the record from" << path
                 << (why.isEmpty() ? errorText(errno) : why);
        return false;
    }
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
            // Content in which not one line is a setting holds nothing a run could use or keep;
            // it is kept aside for whoever wrote it rather than written over. Where the
            // settings cannot be read (no room for a working copy), the file is left to the
            // record's write, which says why.
            Parsed parsed;
            QString unread;
            if (!found.bytes.isEmpty() && parse(found.bytes, &parsed, &unread) &&
                parsed.settings.isEmpty())
                break;
            if (found.info.st_uid == ownerUid(found) && (found.info.st_mode & 022) == 0)
                return true;
            if (!store(path, found, found.bytes)) {
                const int error = errno;
                qDebug() << "Cannot make update.ini of user" << found.info.st_uid
                         << "the installation's owner's:" << path;
                *why = notWrittenText(path, errorText(error));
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
