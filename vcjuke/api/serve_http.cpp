/*
 * Brings the web server up from one snapshot of the configuration: route table, port check,
 * optional TLS context, listening socket, then the blocking serve loop. A step that fails logs its
 * reason and returns, so later steps can rely on earlier ones. The port is checked before TLS is
 * set up, so an invalid port does not cause certificate files to be made.
 */
#include "api/serve_http.h"

#include <exception>

#include "api/route_table.h"
#include "api/tls_certificate.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "http/http_server.h"

namespace vcjuke {

namespace {

constexpr const char* kGeneratedCertFile = "sslcert.pem";
constexpr const char* kGeneratedKeyFile = "sslkey.pem";

// With neither file named, a self-signed pair is made and its names saved,
// so that later starts reuse it. Null (with the reason logged) when no
// server can be served.
std::shared_ptr<boost::asio::ssl::context> TlsContextFromConfig(GlobalConfig config) {
    // If just one of the names is set, nothing is generated and the load below gets the other name
    // empty.
    if (config.SSLCertFile.empty() && config.SSLKeyFile.empty()) {
        LogLine("Generating new certificate...");
        if (!GenerateCertificateFiles(
                {config.ListenHost, config.Hostname, kGeneratedCertFile, kGeneratedKeyFile})) {
            return nullptr;
        }
        // The names are saved after generation has succeeded; a failure above leaves them empty,
        // so the next start tries again.
        UpdateConfig([](GlobalConfig& saved) {
            saved.SSLCertFile = kGeneratedCertFile;
            saved.SSLKeyFile = kGeneratedKeyFile;
        });
        // config is this function's own copy, which the update above does not reach, so the names
        // are set here too for the load below.
        config.SSLCertFile = kGeneratedCertFile;
        config.SSLKeyFile = kGeneratedKeyFile;
    }
    std::string error;
    if (auto tls = MakeTlsContext(config.SSLCertFile, config.SSLKeyFile, error)) return tls;
    LogLine("Error initializing HTTP-Server (SSL):",
            error + "; set SSLCertFile and SSLKeyFile in config.ini, or UseSSL = false");
    return nullptr;
}

}  // namespace

void ServeHTTP() {
    const GlobalConfig config = ConfigSnapshot();

    RouteTableOptions options;
    options.basePath = BasePath();
    options.enableLocalFS = config.EnableLocalFS;
    options.localUiDir = "static";
    options.builtInUi = BuiltInUiFiles();
    options.log = [](std::string_view line) { LogLine(std::string(line)); };
    std::shared_ptr<router::Router> routes;
    // This runs on a thread of its own, where an escaping exception would end the whole process.
    try {
        routes = BuildRouteTable(options);
    } catch (const std::exception& e) {
        LogLine("Error initializing HTTP-Server:", e.what());
        return;
    }

    HttpServerConfig server;
    server.host = config.ListenHost;
    // The range is tested before the narrowing cast, which would otherwise wrap: 65537 would
    // become port 1.
    if (config.ListenPort < 1 || config.ListenPort > 65535) {
        LogLine("Error initializing HTTP-Server:", "invalid ListenPort");
        return;
    }
    server.port = static_cast<std::uint16_t>(config.ListenPort);
    if (config.UseSSL) {
        server.tls = TlsContextFromConfig(config);
        if (!server.tls) return;
    }

    HttpServer http(server, routes);
    if (auto ec = http.Listen()) {
        LogLine(config.UseSSL ? "Error initializing HTTP-Server (SSL):"
                              : "Error initializing HTTP-Server:",
                ec.message() + " on " + config.ListenHost + ":" +
                    std::to_string(config.ListenPort) +
                    "; change ListenHost or ListenPort in config.ini");
        return;
    }
    Print(std::string("Web interface: ") + (config.UseSSL ? "https://" : "http://") +
          (config.ListenHost.empty() ? "0.0.0.0" : config.ListenHost) + ":" +
          std::to_string(http.Port()) + "/");
    http.Serve();
}

}  // namespace vcjuke
