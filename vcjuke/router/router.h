// Request router: one radix tree of route paths per HTTP method.
//
// Dispatch order for a request: the route of the request's method; else a
// redirect to the same path with / without a trailing slash; else a
// redirect to the cleaned, case-corrected registered path (301 for GET,
// 307 otherwise, query kept; never for "/" or CONNECT); else 405 when the
// path is registered under another method; else NotFound.
//
// Routes are matched on the escaped request path; parameter values are
// percent-decoded after matching, so "%2F" inside a parameter does not split
// it. HEAD is not implied by GET, and OPTIONS gets no automatic answer.
//
// All routes are registered before serving; lookups then only read.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "router/handle.h"
#include "router/http.h"
#include "router/params.h"
#include "router/tree.h"

namespace router {

class Router : public Handler {
public:
    Router() = default;

    bool RedirectTrailingSlash = true;
    bool RedirectFixedPath = true;
    bool HandleMethodNotAllowed = true;

    std::shared_ptr<router::Handler> NotFound;
    std::shared_ptr<router::Handler> MethodNotAllowed;
    std::function<void(ResponseWriter&, Request&, std::exception_ptr)> PanicHandler;

    // Registers a route. Throws RegistrationError for a malformed path or
    // one that conflicts with an earlier registration.
    void Handle(std::string_view method, std::string_view path, router::Handle handle);

    void GET(std::string_view path, router::Handle h) { Handle("GET", path, std::move(h)); }
    void HEAD(std::string_view path, router::Handle h) { Handle("HEAD", path, std::move(h)); }
    void POST(std::string_view path, router::Handle h) { Handle("POST", path, std::move(h)); }
    void PUT(std::string_view path, router::Handle h) { Handle("PUT", path, std::move(h)); }
    void PATCH(std::string_view path, router::Handle h) { Handle("PATCH", path, std::move(h)); }
    void DELETE(std::string_view path, router::Handle h) { Handle("DELETE", path, std::move(h)); }

    // Plain handlers: they get writer and request, the request path as sent.
    void Handler(std::string_view method, std::string_view path,
                 std::shared_ptr<router::Handler> handler);
    void HandlerFunc(std::string_view method, std::string_view path, router::HandlerFunc fn);

    // Registers GET path (ending in "/*filepath"); the handler sees the
    // request with its path replaced by the escaped catch-all value.
    void ServeFiles(std::string_view path, std::shared_ptr<router::Handler> fileServer);

    struct LookupResult {
        const router::Handle* handle = nullptr;
        Params params;
        bool tsr = false;
    };
    // The tree lookup without dispatch; parameter values are decoded.
    LookupResult Lookup(std::string_view method, std::string_view path) const;

    void ServeHTTP(ResponseWriter& w, Request& r) override;

private:
    void Dispatch(ResponseWriter& w, Request& r);

    std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

// Writes a redirect: Location (path part cleaned, trailing "/" kept), the
// status and, for GET, a short HTML note linking to the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// Writes a status reply: reason phrase and a line feed as plain text.
void Error(ResponseWriter& w, std::string_view text, int status);
void StatusReply(ResponseWriter& w, int status);

}  // namespace router
