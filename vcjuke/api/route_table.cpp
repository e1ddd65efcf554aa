/*
 * Assembles the web interface's router from the route groups of the other API sources plus the
 * pages and static files registered here. BuildRouteTable sets the router's redirect and fallback
 * behaviour, then passes the one router to each group in turn. The options decide where the
 * application's files come from and which port the VNC bridge uses.
 */
#include "api/route_table.h"

#include "api/account_routes.h"
#include "api/admin_routes.h"
#include "api/auth.h"
#include "api/stream_routes.h"
#include "api/library_routes.h"
#include "api/media_routes.h"
#include "api/playlist_routes.h"
#include "api/rule_routes.h"
#include "api/update_route.h"
#include "api/user_routes.h"
#include "api/instance_routes.h"
#include "api/vnc_bridge.h"
#include "http/file_server.h"
#include "http/gzip_writer.h"
#include "http/pages.h"
#include "http/reply.h"

namespace vcjuke {

namespace {

// Cover images change only under a new name.
constexpr std::int64_t kCacheMaxAgeSeconds = 2678400;

// API routes that need no authentication or do their own.
void RegisterApiRoutes(router::Router& r, const RouteTableOptions& options) {
    // The bridge's host is fixed to loopback; only the port can be configured.
    r.HandlerFunc("GET", "/api/v1/bot/vnc", MakeVncBridge({"127.0.0.1", options.vncPort}));
    r.POST("/api/v1/bot/login", apiLogin);
    r.POST("/api/v1/refresh", apiRefresh);
    r.POST("/api/v1/logout", apiLogout);
    RegisterInstanceRoutes(r);
    r.GET("/api/v1/bot/user", auth(apiCurrentUser));
    r.GET("/api/v1/botId", apiDefaultBotId);
    RegisterStreamRoutes(r);
    RegisterLibraryRoutes(r);
    RegisterAdminRoutes(r);
}

void RegisterPagesAndFiles(router::Router& r, const RouteTableOptions& options) {
    // One source feeds both the pages and the static routes, so they cannot come from different
    // sets of files. Shared ownership lets the handlers keep it after this function returns.
    std::shared_ptr<const FileSource> ui;
    if (options.enableLocalFS) {
        ui = std::make_shared<DirectoryFileSource>(options.localUiDir);
    } else {
        ui = std::make_shared<EmbeddedFileSource>(options.builtInUi);
    }
    auto uiFiles = std::make_shared<FileServer>(ui);

    r.GET("/", compress(ServePage(ui, "/index.html", "Error: Index-File could not be served.",
                                  options.log)));
    r.GET("/sso", compress(ServePage(ui, "/sso.html", "Error: SSO-File could not be served.",
                                     options.log)));

    // Without the local file system this route does not exist, and /assets paths are handled like
    // unknown ones.
    if (options.enableLocalFS) {
        r.Handler(
            "GET", "/assets/*all",
            std::make_shared<FileServer>(
                std::make_shared<DirectoryFileSource>(options.basePath + "/assets"), "/assets"));
    }
    // One directory holds every bot's covers: files only, never a listing.
    r.Handler("GET", "/cache/*all",
              maxAgeHandler(kCacheMaxAgeSeconds,
                            std::make_shared<FileServer>(std::make_shared<DirectoryFileSource>(
                                                             options.basePath + "/data/cache"),
                                                         "/cache")));
    // Scripts, styles and themes go through the compressing wrapper. Fonts and images do not, as
    // their usual formats are already compressed and would gain little.
    r.Handler("GET", "/js/*all", compressHandler(uiFiles));
    r.Handler("GET", "/fonts/*all", uiFiles);
    r.Handler("GET", "/img/*all", uiFiles);
    // The icons follow the same file source as the rest of the application,
    // so they are served without a local copy too.
    for (const char* icon :
         {"/favicon-32x32.png", "/favicon-96x96.png", "/favicon-16x16.png", "/favicon.ico"}) {
        r.Handler("GET", icon, uiFiles);
    }
    r.Handler("GET", "/css/*all", compressHandler(uiFiles));
    r.Handler("GET", "/themes/*all", compressHandler(uiFiles));
}

}  // namespace

std::shared_ptr<router::Router> BuildRouteTable(const RouteTableOptions& options) {
    auto r = std::make_shared<router::Router>();
    r->RedirectTrailingSlash = true;
    r->RedirectFixedPath = true;
    r->HandleMethodNotAllowed = true;
    r->NotFound = std::make_shared<router::FuncHandler>(notFoundRedirect);

    // An exception from a conflicting route leaves before the return, so a caller gets the
    // complete table or none.
    RegisterPlaylistRoutes(*r);
    RegisterUserRoutes(*r);
    RegisterRuleRoutes(*r);
    RegisterUpdateRoute(*r);
    RegisterApiRoutes(*r, options);
    RegisterMediaRoutes(*r);
    RegisterPagesAndFiles(*r, options);
    return r;
}

}  // namespace vcjuke

// Declared at global scope on purpose: inside namespace vcjuke the same line would declare a
// different function, and the call below would no longer reach the global one.
std::span<const vcjuke::EmbeddedFile> VcjukeBuiltInUiFiles();

std::span<const vcjuke::EmbeddedFile> vcjuke::BuiltInUiFiles() {
    return VcjukeBuiltInUiFiles();
}
