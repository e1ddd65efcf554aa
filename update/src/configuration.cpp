/*
 * Works out what to update and to which version, and provides the session's directories.
 * parseCommandLineOptions first reads the channel from update.ini, which sets the base URL and may
 * fix the version, and then applies the arguments. If the version is still 0 on the paths that
 * fill in defaults, an UpdateChecker is asked and readiness waits for on_updateAvailable. Errors
 * mostly leave through fatalError together with a false result, while initalizeStart and
 * readUpdateSettings are separate steps for the caller.
 */
#include "configuration.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QWidget>
#include <cerrno>

#include "buildsettings.h"
#include "installlock.h"
#include "messageboxes.h"
#include "updatechecker.h"
#include "updateinidata.h"

QString Configuration::s_baseUrl;

namespace {
// Session names past the numbered ones: a 63-bit random number above them. Only chance or a
// directory in which nothing can be made ends the tries.
const quint64 kFirstUnforeseeableNumber = 1000;
const int kUnforeseeableNameTries = 16;
}  // namespace

Configuration::Configuration() : QObject(nullptr) {}

bool Configuration::parseCommandLineOptions() {
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList& args) {
    qDebug() << "parseCommandLineOptions" << args;
    m_type = (args.size() >= 2 && args[1] == QLatin1String("--clientupdate")) ? 1 : 0;
    // Has to run before the arguments are parsed, because it overwrites m_version and setVersion
    // keeps any version that is not 0. With alphaRevno 1234 in update.ini, a version 1200 on the
    // command line is ignored.
    getUpdateChannel();

    if (args.size() >= 2 &&
        (args[1] == QLatin1String("--nouser") || args[1] == QLatin1String("--clientupdate"))) {
        qDebug() << "CLIENTUPDATE" << (args[1] == QLatin1String("--clientupdate"));
        if (args.size() >= 4 && !parseTypeAndVersion(args, 2)) return false;
        // The arguments after the option are type, version and version string; "#" in the last
        // place means that no version string is given.
        if (args.size() >= 5 && args[4] != QLatin1String("#")) m_versionString = args[4];
        getDefaultParameters();
    } else if (args.size() == 3) {
        if (!parseTypeAndVersion(args, 1)) return false;
    } else {
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
    }
    // When a version was requested, on_updateAvailable sets m_ready and emits ready(). Here only
    // the flag is set, without the signal, so the caller has to look at isReady() after parsing.
    if (!m_versionRequested) m_ready = true;
    return true;
}

bool Configuration::parseTypeAndVersion(const QStringList& args, int index) {
    if (index >= args.size()) {
        emit fatalError(QStringLiteral("No client type specified"));
        return false;
    }
    m_clientType = args[index];
    if (index + 1 >= args.size()) {
        emit fatalError(QStringLiteral("No client version specified"));
        return false;
    }
    return setVersion(args[index + 1], QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::setVersion(const QString& text, const QString& errorFormat) {
    // The first version that is not 0 wins, and later text is not even parsed.
    if (m_version != 0) return true;
    bool ok = false;
    m_version = text.toInt(&ok, 10);
    // toInt refuses trailing characters and values beyond int, so "12a" and "3000000000" both end
    // in the fatal error with the version back at 0.
    if (!ok) {
        m_version = 0;
        emit fatalError(errorFormat.arg(text));
        return false;
    }
    return true;
}

void Configuration::getUpdateChannel() {
    qDebug() << "Searching update.ini";
    QString iniPath = clientConfigDir() + "update.ini";
    bool found = QFileInfo::exists(iniPath);
    const bool clientFile = found;
    qDebug() << "Update ini check #1 in CONFIG" << iniPath << found;
    if (found) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        // The updater's own file is consulted only when the client has none; the two are not
        // merged.
        iniPath = updaterDir() + "/update.ini";
        found = QFileInfo::exists(iniPath);
        qDebug() << "Update ini check #2 in INSTALL" << iniPath << found;
        if (found) qDebug() << "Found INSTALL/update.ini";
    }
    if (!found) {
        m_channel = 0;
        m_version = 0;
        s_baseUrl = BuildSettings::defaultBaseUrl();
        qDebug() << "No update.ini found, using stable channel, URL =" << s_baseUrl;
        return;
    }

    // The client file lies in this user's own configuration directory; the updater file lies
    // where others may add names, and is read only as a file this run may use.
    QVariantMap ini;
    if (clientFile) {
        const QSettings client(iniPath, QSettings::IniFormat);
        for (const QString& key : client.allKeys()) ini.insert(key, client.value(key));
    } else {
        ini = UpdateIniData::settings(iniPath);
    }
    const QString alpha = ini.value(QStringLiteral("Channel/alpha")).toString();
    // Map keys are case-sensitive, so both spellings have to be looked up.
    bool beta = ini.value(QStringLiteral("Channel/beta")).toBool();
    if (!beta) beta = ini.value(QStringLiteral("Channel/Beta")).toBool();
    // A non-empty alpha entry takes precedence over beta and is itself the base URL. The slash is
    // added when missing because file names are appended directly to the base.
    if (!alpha.isEmpty()) {
        m_channel = 2;
        bool ok = false;
        m_version = ini.value(QStringLiteral("Channel/alphaRevno")).toString().toInt(&ok);
        // A missing or malformed alphaRevno leaves the version open, to be filled from the command
        // line or the server.
        if (!ok) m_version = 0;
        s_baseUrl = alpha.endsWith('/') ? alpha : alpha + '/';
        qDebug() << "Alpha channel detected, URL =" << s_baseUrl;
        return;
    }
    m_channel = beta ? 1 : 0;
    m_version = 0;
    s_baseUrl = BuildSettings::defaultBaseUrl();
    qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << s_baseUrl;
}

QString Configuration::clientConfigDir() {
    QString dir = qEnvironmentVariable("HW3_CONFIG_DIR");
    // An unset variable and an empty one are treated alike.
    if (dir.isEmpty()) return QDir::homePath() + "/.hw3client/";
    if (!dir.endsWith('/')) dir += '/';
    return dir;
}

QString Configuration::updaterDir() {
    const QString overridden = BuildSettings::updaterDirOverride();
    if (!overridden.isEmpty()) return overridden;
    return QCoreApplication::applicationDirPath();
}

QString Configuration::defaultClientType(int type) {
    return QString(type == 1 ? "client" : "update") + "_linux_amd64";
}

bool Configuration::getDefaultParameters() {
    qDebug() << "getDefaultParameters" << m_clientType;
    // A type from the command line is kept; otherwise m_type 1 gives "client_linux_amd64" and 0
    // gives "update_linux_amd64".
    if (m_clientType.isEmpty()) m_clientType = defaultClientType(m_type);
    qDebug() << "clientType" << m_clientType;
    if (m_version == 0) {
        m_versionRequested = true;
        auto* checker = new UpdateChecker(this);
        // Connected before the request goes out, so even an immediate answer is not missed.
        connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable,
                Qt::DirectConnection);
        checker->requestVersions();
    }
    return true;
}

void Configuration::on_updateAvailable(const UpdateVersions& versions) {
    qDebug() << "on_updateAvailable" << versions;
    // An empty map means that the query itself failed: the user gets a box and the event loop is
    // told to exit, with m_ready still false. An answer that merely lacks this channel is handled
    // further down as a fatal error.
    if (versions.isEmpty()) {
        QWidget* window = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("MainWindow")) window = widget;
        // The run has failed: its lock file goes now, not once the box is closed.
        installlock::release();
        MessageBoxes::critical(
            window, QObject::tr("Error"),
            QObject::tr("Failed to query latest client\nversion from update server."),
            QMessageBox::Abort);
        QCoreApplication::exit(0);
        return;
    }
    const QPair<QString, QString> pair = UpdateChecker::versionForChannel(versions, m_channel);
    qDebug() << "Received version from remote server:" << pair;
    if (pair.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    // The version is still 0 here, since only then is the server asked, so setVersion takes the
    // server's number.
    if (setVersion(pair.first, QObject::tr("Update server returned invalid version nr (%1)"))) {
        m_versionString = pair.second;
        m_ready = true;
        emit ready();
    }
}

bool Configuration::initalizeStart(const QString& tempDir, const QString& installDir) {
    qDebug() << "initalizeStart" << tempDir << installDir;
    // A given directory is used as it is, which lets a continued session find its files; only an
    // empty one leads to a new directory, and a failure there has already sent the fatal error.
    if (!tempDir.isEmpty())
        m_tempDir = tempDir;
    else if (!createTempDir())
        return false;
    m_installDir = installDir.isEmpty() ? updaterDir() : installDir;
    return true;
}

bool Configuration::createTempDir() {
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QStringLiteral("Unable to get temp directory."));
        return false;
    }
    if (!base.endsWith('/')) base += '/';
    QDir().mkpath(base);
    base += QLatin1String("hollerwire_temp_");
    // mkdir fails on a name that appeared in the meantime, so the session never adopts a
    // directory (or link) that someone else made.
    const auto make = [&](const QString& candidate) {
        // Mode 0700 keeps other users out from the moment the directory exists, and m_tempDir
        // changes only after mkdir has succeeded.
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) != 0) return false;
        m_tempDir = candidate;
        return true;
    };
    for (int n = 0; n <= 999; ++n) {
        const QString candidate = base + QString::number(n);
        // The existence test only saves pointless mkdir calls. A dangling link counts as not
        // existing, but mkdir still refuses it and the loop goes on to the next number.
        if (!QFileInfo::exists(candidate) && make(candidate)) return true;
    }
    // Anyone who may write the shared temporary directory can take every numbered name, at any
    // time. Past them the session gets a name of the same form that no one can foresee, so
    // only a directory in which nothing can be made stops the run.
    for (int attempt = 0; attempt < kUnforeseeableNameTries; ++attempt) {
        // The shift leaves at most 2^63 - 1, so adding 1000 cannot overflow 64 bits, and the
        // result never falls among the numbered names 0 to 999.
        const quint64 n =
            kFirstUnforeseeableNumber + (QRandomGenerator::system()->generate64() >> 1);
        const QString candidate = base + QString::number(n);
        if (make(candidate)) {
            qDebug() << "Numbered session names taken, session directory" << candidate;
            return true;
        }
        // Another name helps only against a collision; on any other error, such as a directory
        // without write permission, the tries end.
        if (errno != EEXIST) break;
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

void Configuration::readUpdateSettings() {
    const QVariantMap ini = UpdateIniData::settings(updaterDir() + "/update.ini");
    m_proxy = ini.value(QStringLiteral("update/proxy")).toString();
    bool ok = false;
    m_streams = ini.value(QStringLiteral("update/streams"), 6).toString().toInt(&ok);
    // Text such as "abc", "0" or "-2" falls back to 6. There is no upper limit here: 40 is stored
    // as 40, and the download list caps it.
    if (!ok || m_streams <= 0) m_streams = 6;
}
