#pragma once

// PluginHttpClient: the HTTP client the bot talks to its client plug-ins with
// (and any other small HTTP peer on loopback), over libcurl.
//
// Every request has its own limits: a time-out for the whole request and an
// idle time-out (no byte moved either way for that long), each 0 for none. A
// request ends with the reply's status and body, whatever the status, or with
// a failure value; nothing throws. Nothing is added to the request beyond what
// HTTP needs: no Accept, no User-Agent, no Expect, and a Content-Type only
// when one is given. Proxies from the environment are ignored, redirects are
// not followed unless a request asks for it (then at most 10, to http and
// https only) and only http and https URLs are accepted.
//
// Perform may be called from any number of threads at once; each request uses
// a connection of its own. Perform is virtual so that tests of its users can
// substitute a fake.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcjuke {

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PUT, PATCH or DELETE
    std::string url;
    // The body, sent as it is. Ignored when `body_source` is set.
    std::optional<std::string> body;
    // Streams the body instead: fills up to `capacity` bytes into `buffer` and
    // returns their count, 0 at the end, or -1 to abort the request. Called on
    // the thread that runs Perform.
    std::function<std::ptrdiff_t(char* buffer, size_t capacity)> body_source;
    // The streamed body's length when known; otherwise it is sent chunked.
    std::optional<uint64_t> body_source_size;
    std::string content_type;  // empty: no Content-Type header
    std::chrono::milliseconds timeout{0};
    // Rounded up to whole seconds; libcurl notices an idle transfer within a
    // second or two after that.
    std::chrono::milliseconds idle_timeout{0};
    size_t max_response_bytes = 16 * 1024 * 1024;
    bool follow_redirects = false;
    // Further request header lines ("Name: value").
    std::vector<std::string> headers;
    // Content codings asked for (e.g. "gzip"); the reply is decoded.
    std::string accept_encoding;
    // Takes the reply body piece by piece instead of HttpResponse::body
    // (still capped by max_response_bytes); false aborts the transfer.
    std::function<bool(std::string_view piece)> body_sink;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

enum class HttpFailureKind {
    kInvalidRequest,    // the URL or method cannot form a request
    kTransport,         // no connection, or it broke before the reply was complete
    kTimeout,           // the time-out or the idle time-out passed
    kResponseTooLarge,  // the reply body exceeded max_response_bytes
    kAborted,           // the body source aborted
};

struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::kTransport;
    std::string message;
};

struct HttpResult {
    std::optional<HttpResponse> response;  // set on success
    HttpFailure failure;                   // meaningful when `response` is empty
    bool ok() const { return response.has_value(); }
};

class PluginHttpClient {
public:
    PluginHttpClient();
    virtual ~PluginHttpClient() = default;

    virtual HttpResult Perform(const HttpRequest& request);

    HttpResult Get(const std::string& url, std::chrono::milliseconds timeout);
    HttpResult Delete(const std::string& url, std::chrono::milliseconds timeout);
    // POST with `json` as the body; no Content-Type (the plug-in does not ask
    // for one).
    HttpResult PostJson(const std::string& url, std::string json,
                        std::chrono::milliseconds timeout);
};

}  // namespace vcjuke
