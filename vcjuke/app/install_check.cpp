/*
 * Checks with stat that the client executable and the plug-in beside it are in place, stopping at
 * the first failure so that later checks can rely on earlier ones.
 */
#include "app/install_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace vcjuke {

std::string PermissionText(unsigned mode) {
    std::string out = "-";
    const char* kLetters = "rwx";
    // Bit 8 is the owner's read bit, and (8 - shift) % 3 steps through r, w and x for each group
    // of three: 0750 gives "-rwxr-x---".
    for (int shift = 8; shift >= 0; --shift)
        out += (mode >> shift) & 1 ? kLetters[(8 - shift) % 3] : '-';
    return out;
}

std::string PluginPathFor(const std::string& hw3_path) {
    // A bare file name has no slash and keeps ".", giving "./plugins/...". For "/client" the
    // directory part is empty, so the result starts with a single slash.
    std::string dir = ".";
    if (auto slash = hw3_path.rfind('/'); slash != std::string::npos)
        dir = slash == 0 ? "" : hw3_path.substr(0, slash);
    return dir + "/plugins/libcastlink_plugin.so";
}

bool ModeSanityChecks(const std::string& hw3_path) {
    struct stat st {};
    if (::stat(hw3_path.c_str(), &st) != 0) {
        Print("Could not find Hollerwire 3 Client:",
              "stat " + hw3_path + ": " + std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        Print(
            "Edit your config.ini and set HW3Path to the HW3-Client-executable (not the "
            "directory).");
        return false;
    }
    if ((st.st_mode & S_IXUSR) == 0) {
        Print("Hollerwire 3 Client executable does not have executable bit set, instead",
              PermissionText(st.st_mode & 0777));
        return false;
    }
    std::string plugin = PluginPathFor(hw3_path);
    struct stat pst {};
    if (::stat(plugin.c_str(), &pst) != 0) {
        Print("Could not find " + plugin + ". Please copy the libcastlink_plugin.so there.");
        return false;
    }
    return true;
}

}  // namespace vcjuke
