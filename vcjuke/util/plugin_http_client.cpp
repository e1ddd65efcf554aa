/*
 * Carries out one HTTP request per call on a libcurl easy handle of its own. Perform translates
 * the request into handle options, runs the transfer on the calling thread and turns the outcome
 * into a response or a failure kind. While it runs, libcurl calls back into OnReplyBytes and
 * OnUploadBytes, which share a Transfer on Perform's stack. The callbacks can only tell libcurl to
 * stop, so they leave the reason in the Transfer's flags for Perform to read afterwards. Get,
 * Delete and PostJson just fill in a request and call Perform.
 */
#include "util/plugin_http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vcjuke {
namespace {

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State of one running transfer. It points at the caller's request, which must therefore outlive
// the curl_easy_perform call.
struct Transfer {
    const HttpRequest* request = nullptr;
    std::string body;
    size_t received = 0;
    bool too_large = false;
    bool sink_refused = false;
    bool source_aborted = false;
};

size_t OnReplyBytes(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    // Tested before the piece is stored or passed on, so neither the body nor the sink gets more
    // than the cap. With an accept_encoding set, libcurl delivers decoded bytes, so the cap counts
    // the unpacked size.
    if (transfer->received + bytes > transfer->request->max_response_bytes) {
        transfer->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->received += bytes;
    if (transfer->request->body_sink) {
        if (!transfer->request->body_sink(std::string_view(data, bytes))) {
            transfer->sink_refused = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes;
    }
    transfer->body.append(data, bytes);
    return bytes;
}

size_t OnUploadBytes(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t capacity = size * count;
    const std::ptrdiff_t n = transfer->request->body_source(buffer, capacity);
    // A count above the capacity is treated like -1: the source claims more than the buffer holds.
    if (n < 0 || static_cast<size_t>(n) > capacity) {
        transfer->source_aborted = true;
        return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(n);
}

// curl_global_init must have finished before any handle is used; call_once makes threads that
// arrive together wait for the first.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResult Fail(HttpFailureKind kind, std::string message) {
    HttpResult result;
    result.failure = {kind, std::move(message)};
    return result;
}

bool KnownMethod(const std::string& method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" ||
           method == "DELETE";
}

}  // namespace

PluginHttpClient::PluginHttpClient() {
    InitCurlOnce();
}

HttpResult PluginHttpClient::Perform(const HttpRequest& request) {
    InitCurlOnce();
    if (!KnownMethod(request.method))
        return Fail(HttpFailureKind::kInvalidRequest, "unsupported method " + request.method);
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return Fail(HttpFailureKind::kTransport, "could not create a request");
    CURL* e = easy.get();

    Transfer transfer;
    transfer.request = &request;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    // Keeps libcurl from using signals for its time-outs, which would not suit a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl only stores the URL here. A malformed one normally shows up in curl_easy_perform as
    // CURLE_URL_MALFORMAT, which is mapped to the same failure kind.
    if (curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
        return Fail(HttpFailureKind::kInvalidRequest, "invalid URL");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnReplyBytes);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add_header = [&](const std::string& line) {
        // On failure the append returns null and leaves the old list intact, so the list is kept
        // and just that line is missing. On success the old head is released before the reset,
        // since it is usually the same pointer and would otherwise be freed.
        curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
        if (appended != nullptr) {
            (void)headers.release();
            headers.reset(appended);
        }
    };
    // A header name with nothing after the colon tells libcurl to leave out the header it would
    // add by itself.
    add_header("Accept:");
    add_header("Expect:");
    add_header(request.content_type.empty() ? "Content-Type:"
                                            : "Content-Type: " + request.content_type);
    for (const std::string& line : request.headers) add_header(line);
    if (!request.accept_encoding.empty())
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, request.accept_encoding.c_str());

    const bool has_body = request.body_source || request.body.has_value();
    if (request.body_source) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, OnUploadBytes);
        curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
        if (request.body_source_size) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(*request.body_source_size));
        } else {
            add_header("Transfer-Encoding: chunked");
        }
    } else if (request.body) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // With an explicit size libcurl does not look for a terminating zero, so the body may
        // contain zero bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        // libcurl keeps this pointer without copying the data; the request's body must stay
        // unchanged until the transfer ends.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    // The options above already make libcurl send POST with a body and GET without one. Other
    // combinations replace only the method word: a PUT with a body is set up as a POST, a DELETE
    // without one as a GET.
    if (request.method != (has_body ? "POST" : "GET"))
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    if (request.timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.idle_timeout.count() > 0) {
        // Rounds up, so 1500 ms becomes 2 s and 200 ms becomes 1 s. Plain division would turn 200
        // ms into 0, which switches the check off.
        const long seconds = static_cast<long>((request.idle_timeout.count() + 999) / 1000);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.idle_timeout.count()));
    }

    const CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) {
        const std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
        // The callbacks' flags come first, because libcurl itself reports these stops only as a
        // general write or callback error.
        if (transfer.too_large)
            return Fail(HttpFailureKind::kResponseTooLarge, "reply body too large");
        if (transfer.source_aborted || transfer.sink_refused)
            return Fail(HttpFailureKind::kAborted, message);
        switch (rc) {
            case CURLE_OPERATION_TIMEDOUT:
                return Fail(HttpFailureKind::kTimeout, message);
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL:
                return Fail(HttpFailureKind::kInvalidRequest, message);
            default:
                return Fail(HttpFailureKind::kTransport, message);
        }
    }
    // Reached for any HTTP status, 404 or 500 included. The body stays empty when a sink took the
    // pieces.
    HttpResult result;
    result.response.emplace();
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.response->status);
    result.response->body = std::move(transfer.body);
    return result;
}

HttpResult PluginHttpClient::Get(const std::string& url, std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    return Perform(request);
}

HttpResult PluginHttpClient::Delete(const std::string& url, std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = "DELETE";
    request.url = url;
    request.timeout = timeout;
    return Perform(request);
}

HttpResult PluginHttpClient::PostJson(const std::string& url, std::string json,
                                      std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = std::move(json);
    request.timeout = timeout;
    return Perform(request);
}

}  // namespace vcjuke
