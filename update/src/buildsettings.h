// Build-time constants of the updater: the service hosts. Builds made with
// HW_UPDATE_TEST_OVERRIDES also honour environment overrides so that tests reach loopback
// stand-ins; release builds ignore those variables.
#pragma once

#include <QString>

class BuildSettings {
public:
    // Host (and optional ":port") of the file server; override HW3_UPDATE_FILE_HOST.
    static QString fileServerHost();
    // Host of the banner service; override HW3_UPDATE_BANNER_HOST.
    static QString bannerHost();
    // UDP port of the banner service (2009); override HW3_UPDATE_BANNER_PORT.
    static quint16 bannerPort();
    // The default base URL of all downloads, ending with "/".
    static QString defaultBaseUrl();
    // Test builds only: HW3_UPDATE_TEST_UPDATER_DIR stands in for the executable's directory,
    // so that in-process tests get an updater directory of their own. Empty otherwise.
    static QString updaterDirOverride();
    // True when this build honours the test overrides and hooks.
    static bool testHooksEnabled();
    // Test builds only: the value of a test variable, empty in release builds.
    static QString testVariable(const char* name);
};
