// Client installation check: the Hollerwire 3 client executable named by
// HW3Path exists, is not a directory, has the owner's execute bit, and the
// bot's plug-in lies in the "plugins" directory beside it.
#pragma once

#include <string>

namespace vcjuke {

// Runs the checks in order; the first failing one prints its message on
// standard output and the result is false.
bool ModeSanityChecks(const std::string& hw3_path);

// Where the client loads the bot's plug-in from: the directory part of
// `hw3_path` + "/plugins/libcastlink_plugin.so".
std::string PluginPathFor(const std::string& hw3_path);

// Permission bits as ten characters, e.g. "-rw-r--r--".
std::string PermissionText(unsigned mode);

}  // namespace vcjuke
