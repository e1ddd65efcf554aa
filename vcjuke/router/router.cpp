/*
 * Keeps the routes in one tree per method, runs the handle a request matches, and otherwise
 * answers with a redirect or an error reply. The registration calls all end in Router::Handle,
 * which creates a method's tree on first use; plain handlers and file servers are wrapped in
 * lambdas on the way. A request enters through ServeHTTP, which puts exception handling around
 * Dispatch, and Dispatch asks the trees and writes the reply. The trees are the shared state:
 * registration changes them while Lookup and Dispatch read them without a lock.
 */
#include "router/router.h"

#include "router/path.h"

namespace router {

namespace {

// Decoding is lenient, so a malformed escape such as "%zz" stays in the value and the request is
// still served.
Params DecodeParams(Params raw) {
    for (Param& p : raw) p.Value = PercentDecodeLenient(p.Value);
    return raw;
}

// The request with another path, for ServeFiles.
class PathOverrideRequest final : public Request {
public:
    // Holds the request by reference but owns the path, so an instance must not outlive the
    // request. Target() still returns the original target; only Path() differs.
    PathOverrideRequest(Request& inner, std::string path) : inner_(inner), path_(std::move(path)) {}

    std::string_view Method() const override { return inner_.Method(); }
    std::string_view Target() const override { return inner_.Target(); }
    std::string_view Path() const override { return path_; }
    std::string_view RawQuery() const override { return inner_.RawQuery(); }
    bool HasQuery() const override { return inner_.HasQuery(); }
    const HeaderMap& Headers() const override { return inner_.Headers(); }
    std::string RemoteAddress() const override { return inner_.RemoteAddress(); }
    std::optional<std::uint64_t> ContentLength() const override { return inner_.ContentLength(); }
    std::size_t ReadBody(std::span<char> buf, std::error_code& ec) override {
        return inner_.ReadBody(buf, ec);
    }

private:
    Request& inner_;
    std::string path_;
};

std::string HtmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '"':
                out += "&#34;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Tests the query's text rather than HasQuery(), so a bare "?" is dropped: "/a?" leads to "/a".
std::string WithQuery(std::string path, const Request& r) {
    if (!r.RawQuery().empty()) {
        path += '?';
        path += r.RawQuery();
    }
    return path;
}

}  // namespace

void Router::Handle(std::string_view method, std::string_view path, router::Handle handle) {
    if (path.empty() || path.front() != '/') throw RegistrationError("path must begin with '/'");
    // The map's transparent comparator lets find take the view as it is; a string is built only
    // for a method seen for the first time.
    auto it = trees_.find(method);
    if (it == trees_.end()) {
        it = trees_.emplace(std::string(method), std::make_unique<Node>()).first;
    }
    it->second->AddRoute(path, std::make_shared<const router::Handle>(std::move(handle)));
}

void Router::Handler(std::string_view method, std::string_view path,
                     std::shared_ptr<router::Handler> handler) {
    Handle(method, path,
           [handler = std::move(handler)](ResponseWriter& w, Request& r, const Params&) {
               handler->ServeHTTP(w, r);
           });
}

void Router::HandlerFunc(std::string_view method, std::string_view path, router::HandlerFunc fn) {
    Handler(method, path, std::make_shared<FuncHandler>(std::move(fn)));
}

void Router::ServeFiles(std::string_view path, std::shared_ptr<router::Handler> fileServer) {
    constexpr std::string_view kSuffix = "/*filepath";
    if (path.size() < kSuffix.size() || path.substr(path.size() - kSuffix.size()) != kSuffix) {
        throw RegistrationError("path must end with /*filepath");
    }
    // The catch-all value is taken again from the escaped path, so the file
    // server does its own decoding and checks.
    const std::size_t prefix = path.size() - kSuffix.size();
    GET(path,
        [fileServer = std::move(fileServer), prefix](ResponseWriter& w, Request& r, const Params&) {
            PathOverrideRequest inner(r, std::string(r.Path().substr(prefix)));
            fileServer->ServeHTTP(w, inner);
        });
}

Router::LookupResult Router::Lookup(std::string_view method, std::string_view path) const {
    LookupResult out;
    auto it = trees_.find(method);
    if (it == trees_.end()) return out;
    Node::Match m = it->second->GetValue(path);
    // Points to a handle owned by the tree, so it must not be used after the router is gone.
    out.handle = m.handle;
    out.params = DecodeParams(std::move(m.params));
    out.tsr = m.tsr;
    return out;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
    // Without a PanicHandler an exception reaches the caller of ServeHTTP. With one, part of the
    // reply may already be written when it runs, as a route's handler can throw halfway.
    if (!PanicHandler) {
        Dispatch(w, r);
        return;
    }
    try {
        Dispatch(w, r);
    } catch (...) {
        PanicHandler(w, r, std::current_exception());
    }
}

void Router::Dispatch(ResponseWriter& w, Request& r) {
    const std::string_view method = r.Method();
    const std::string_view path = r.Path();

    if (auto it = trees_.find(method); it != trees_.end()) {
        Node::Match m = it->second->GetValue(path);
        if (m.handle) {
            Params params = DecodeParams(std::move(m.params));
            (*m.handle)(w, r, params);
            return;
        }
        if (method != "CONNECT" && path != "/") {
            // Clients may turn a 301 into a GET, which changes nothing for a GET; 307 makes them
            // repeat the method and body.
            const int code = method == "GET" ? 301 : 307;
            if (m.tsr && RedirectTrailingSlash) {
                std::string fixed(path);
                if (fixed.size() > 1 && fixed.back() == '/') {
                    fixed.pop_back();
                } else {
                    fixed += '/';
                }
                Redirect(w, r, WithQuery(std::move(fixed), r), code);
                return;
            }
            if (RedirectFixedPath) {
                std::string fixed;
                // The path is cleaned first because the search folds case but not extra slashes:
                // "/x//USERS" becomes "/x/USERS" and then finds a registered "/x/users".
                if (it->second->FindCaseInsensitivePath(CleanPath(path), RedirectTrailingSlash,
                                                        fixed)) {
                    Redirect(w, r, WithQuery(std::move(fixed), r), code);
                    return;
                }
            }
        }
    }

    if (HandleMethodNotAllowed) {
        for (const auto& [other, root] : trees_) {
            // The request's own method has already failed above. For the others only a full match
            // counts; a tsr hit does not lead to 405.
            if (other == method) continue;
            if (root->GetValue(path).handle) {
                if (MethodNotAllowed) {
                    MethodNotAllowed->ServeHTTP(w, r);
                } else {
                    StatusReply(w, 405);
                }
                return;
            }
        }
    }

    if (NotFound) {
        NotFound->ServeHTTP(w, r);
    } else {
        StatusReply(w, 404);
    }
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
    std::string location;
    if (!url.empty() && url.front() == '/') {
        // Local target: clean the path part, keep a trailing slash and the
        // query as they are. Cleaning also turns a leading "//" into "/",
        // so that a request path never becomes a redirect to another host.
        std::size_t q = url.find('?');
        // Only the part before "?" is cleaned: "/a//b/?u=//c" becomes "/a/b/?u=//c". Without a
        // "?", q is npos and substr takes the whole url.
        location = CleanPathKeepTrailingSlash(url.substr(0, q));
        if (q != std::string_view::npos) location += url.substr(q);
    } else {
        location = std::string(url);
    }
    w.Header().Set("Location", location);
    const bool isGet = r.Method() == "GET";
    // HEAD gets the header a GET would get, but the note itself is written for GET only, since a
    // HEAD response has no body.
    if (isGet || r.Method() == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    if (isGet) {
        w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(status)) +
                "</a>.\n\n");
    }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
    // A length set earlier would describe another body than the text written below.
    w.Header().Del("Content-Length");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    std::string body(text);
    body += '\n';
    w.Write(body);
}

void StatusReply(ResponseWriter& w, int status) {
    Error(w, StatusText(status), status);
}

}  // namespace router
