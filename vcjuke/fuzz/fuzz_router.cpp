// Request paths through the router: path cleaning and decoding, then the
// lookup and dispatch of a route table shaped like the bot's (parameters,
// catch-all, neighbours with and without trailing slashes). Input: a method
// selector byte, then the request target. A redirect must stay on this
// server: its Location is a path ("/..."), never "//host".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "router/fake_http.h"
#include "router/path.h"
#include "router/router.h"

namespace {

router::Router& routes() {
    static router::Router* table = [] {
        auto* r = new router::Router;
        auto reply = [](router::ResponseWriter& w, router::Request&, const router::Params& p) {
            for (size_t i = 0; i < p.size(); ++i) w.Write(p[i].Value);
            w.Write("ok");
        };
        for (const char* path :
             {"/", "/sso", "/api/v1/botId", "/api/v1/bot/user", "/api/v1/bot/log",
              "/api/v1/bots/:botId", "/api/v1/bot/playlists/:playlistId",
              "/api/v1/bot/playlists/:playlistId/entries/:entry", "/api/v1/bot/i/:instanceId/rules",
              "/api/v1/bot/i/:instanceId/stream", "/api/v1/bot/files/", "/stream/:token"}) {
            r->GET(path, reply);
        }
        r->POST("/api/v1/bot/login", reply);
        r->POST("/api/v1/bot/i/:instanceId/queue/:position", reply);
        r->DELETE("/api/v1/bot/playlists/:playlistId", reply);
        r->ServeFiles("/static/*filepath", std::make_shared<router::FuncHandler>(
                                               [](router::ResponseWriter& w, router::Request& q) {
                                                   w.Write(q.Path());
                                               }));
        return r;
    }();
    return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr const char* kMethods[] = {"GET", "POST", "DELETE", "HEAD", "PUT", "CONNECT"};
    const char* method = kMethods[data[0] % std::size(kMethods)];
    const std::string target(reinterpret_cast<const char*>(data + 1), size - 1);

    const router::TargetParts parts = router::SplitTarget(target);
    const std::string clean = router::CleanPath(parts.path);
    if (clean.empty() || clean[0] != '/' || router::CleanPath(clean) != clean) __builtin_trap();
    (void)router::CleanPathKeepTrailingSlash(parts.path);
    (void)router::PercentDecode(parts.path);
    (void)router::PercentDecodeLenient(parts.path);
    (void)routes().Lookup(method, parts.path);

    webtest::FakeRequest request(method, target);
    webtest::RecordingWriter writer;
    routes().ServeHTTP(writer, request);
    if (writer.status >= 300 && writer.status < 400) {
        const std::string_view location = writer.headers.Get("Location");
        if (!location.starts_with('/') || location.starts_with("//") || location.starts_with("/\\"))
            __builtin_trap();
    }
    return 0;
}
