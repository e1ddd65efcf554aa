// What this run updates: the updater itself or the client, which client type and target
// version, where the client is installed, the session's temporary directory and the download
// settings. Parsed from the command line and update.ini; ready once the target version is known.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "updateversions.h"

class Configuration : public QObject {
    Q_OBJECT
public:
    Configuration();

    // Reads QCoreApplication::arguments(); false means the run must end (status 1).
    bool parseCommandLineOptions();
    bool parseCommandLineOptions(const QStringList& args);

    void getUpdateChannel();
    bool getDefaultParameters();
    bool parseTypeAndVersion(const QStringList& args, int index);
    bool setVersion(const QString& text, const QString& errorFormat);
    // Uses the given directories of a session to continue, or makes new ones when empty.
    bool initalizeStart(const QString& tempDir, const QString& installDir);
    // Makes the session directory (mode 0700, never one that exists): hollerwire_temp_<n> with
    // the first n from 0 to 999 that is free, else with a random n past them; false, with the
    // fatal error, when none can be made.
    bool createTempDir();
    // Proxy and parallel downloads from [update] of the updater directory's update.ini.
    void readUpdateSettings();

    static QString updaterDir();
    // HW3_CONFIG_DIR with a trailing separator, else ~/.hw3client/.
    static QString clientConfigDir();
    static QString defaultClientType(int type);
    static QString runScriptName() { return QStringLiteral("hw3client_runscript.sh"); }

    bool isReady() const { return m_ready; }
    int type() const { return m_type; }
    int channel() const { return m_channel; }
    QString clientType() const { return m_clientType; }
    int version() const { return m_version; }
    QString versionString() const { return m_versionString; }
    QString tempDir() const { return m_tempDir; }
    QString installDir() const { return m_installDir; }
    QString proxy() const { return m_proxy; }
    int streams() const { return m_streams; }

    // Base URL of every download, always ending with "/".
    static QString s_baseUrl;

signals:
    void ready();
    void fatalError(const QString& errorMessage);
    void message(const QString& message);

public slots:
    void on_updateAvailable(const UpdateVersions& versions);

private:
    bool m_ready = false;
    int m_type = 0;
    int m_channel = 0;
    QString m_clientType;
    int m_version = 0;
    QString m_versionString;
    QString m_tempDir;
    QString m_installDir;
    QString m_proxy;
    int m_streams = 0;
    bool m_versionRequested = false;
};
