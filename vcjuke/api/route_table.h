// The route table of the web interface: the API routes, the two pages of
// the browser application and the file routes, on one router whose unknown
// paths redirect to the application ("/#" + the request URI).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/embedded_files.h"
#include "router/router.h"

namespace vcjuke {

struct RouteTableOptions {
    // The base directory: data/cache and assets are served from below it.
    std::string basePath;
    // Serve the application's files from `localUiDir` (read anew on every
    // request) instead of the built-in set, and serve /assets.
    bool enableLocalFS = false;
    std::string localUiDir = "static";
    // The built-in file set; BuiltInUiFiles() unless a test gives its own.
    std::span<const EmbeddedFile> builtInUi;
    // The VNC server the websocket bridge joins.
    std::uint16_t vncPort = 5900;
    // Process log for the page handlers' failures.
    std::function<void(std::string_view)> log;
};

// The application's files built into the program.
std::span<const EmbeddedFile> BuiltInUiFiles();

// Builds the router with every route registered. Throws
// router::RegistrationError when two routes conflict.
std::shared_ptr<router::Router> BuildRouteTable(const RouteTableOptions& options);

}  // namespace vcjuke
