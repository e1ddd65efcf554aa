/*
 * Supplies the update hosts, base URL and banner port from built-in values. Environment variables
 * can replace them only in builds with the test hooks compiled in, since each lookup goes through
 * testVariable.
 */
#include "buildsettings.h"

#include <QtGlobal>

namespace {

QString overridable(const char* fallback, const char* variable) {
    // A variable that is set but empty counts as unset.
    const QString value = BuildSettings::testVariable(variable);
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

}  // namespace

bool BuildSettings::testHooksEnabled() {
#ifdef HW_UPDATE_TEST_OVERRIDES
    return true;
#else
    return false;
#endif
}

QString BuildSettings::testVariable(const char* name) {
    if (!testHooksEnabled()) return QString();
    return qEnvironmentVariable(name);
}

QString BuildSettings::fileServerHost() {
    return overridable(HW_UPDATE_FILE_HOST, "HW3_UPDATE_FILE_HOST");
}

QString BuildSettings::bannerHost() {
    return overridable(HW_UPDATE_BANNER_HOST, "HW3_UPDATE_BANNER_HOST");
}

QString BuildSettings::defaultBaseUrl() {
    return QStringLiteral("http://") + fileServerHost() + QStringLiteral("/updater-images/client/");
}

QString BuildSettings::updaterDirOverride() {
    return testVariable("HW3_UPDATE_TEST_UPDATER_DIR");
}

quint16 BuildSettings::bannerPort() {
    bool ok = false;
    const int port = testVariable("HW3_UPDATE_BANNER_PORT").toInt(&ok);
    // The range is checked on the int, before narrowing: 70000 would otherwise wrap to 4464.
    // Unparsable or out-of-range text gives the default port.
    return ok && port > 0 && port < 65536 ? static_cast<quint16>(port) : 2009;
}
