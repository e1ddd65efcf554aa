// The VNC server of the client screen: x11vnc, found through the search
// path, for the instance on screen 0 (BotInstance::RunVNC and KillVNC).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcjuke {

// x11vnc's arguments for X screen `screen` of display 1 (no password, local
// connections only, shared, until killed; it listens on the first VNC port).
std::vector<std::string> VncArguments(int64_t screen);

}  // namespace vcjuke
