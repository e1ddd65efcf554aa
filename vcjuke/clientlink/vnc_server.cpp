// The command line of the VNC server (x11vnc) that shows an instance's
// screen.
#include "clientlink/vnc_server.h"

#include <string>

namespace vcjuke {

std::vector<std::string> VncArguments(int64_t screen) {
    return {"-quiet", "-localhost", "-shared",  "-forever",
            "-nopw",  "-solid",     "-display", ":1." + std::to_string(screen)};
}

}  // namespace vcjuke
