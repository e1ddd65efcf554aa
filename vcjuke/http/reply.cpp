/*
 * Builds the fixed replies of the web API: small JSON texts, status and 413 replies, and the
 * redirect of unknown paths. The JSON builders only return text, while the functions that take a
 * ResponseWriter send a reply through it.
 */
#include "http/reply.h"

#include "router/path.h"
#include "router/router.h"

namespace vcjuke {

void WriteStatusReply(router::ResponseWriter& w, int status) {
    router::StatusReply(w, status);
}

std::string FixedErrorJson(std::string_view error) {
    std::string out = R"({"success": false, "error": )";
    // AppendString writes the surrounding quotes too, so the text bad gives {"success": false,
    // "error": "bad"}.
    jsonex::AppendString(out, error);
    out += '}';
    return out;
}

std::string FixedSuccessJson(std::string_view key, std::string_view value) {
    std::string out = R"({"success": true, )";
    jsonex::AppendString(out, key);
    out += ": ";
    jsonex::AppendString(out, value);
    out += '}';
    return out;
}

void WriteJsonBody(router::ResponseWriter& w, std::string_view body) {
    w.WriteHeader(200);
    w.Write(body);
}

std::string toJSON(bool success, std::int64_t code, std::optional<std::string_view> error) {
    SimpleSuccessError body;
    body.Success = success;
    body.Code = code;
    if (error) body.Error = std::string(*error);
    return jsonex::MarshalStandard(body).text;
}

// The path "/a/../b" with the query "x=1" gives "/#/b?x=1".
std::string NotFoundLocation(const router::Request& r) {
    // The path is cleaned on its own first: ".." elements resolved inside
    // "/#..." could climb above the "#" and make the target "//host" or
    // "/\host", which browsers read as another site.
    std::string location = "/#" + router::CleanPathKeepTrailingSlash(r.Path());
    if (r.HasQuery()) {
        location += '?';
        location += r.RawQuery();
    }
    return location;
}

void notFoundRedirect(router::ResponseWriter& w, router::Request& r) {
    router::Redirect(w, r, NotFoundLocation(r), 301);
}

void ReplyRequestTooLarge(router::ResponseWriter& w) {
    // Headers are set before WriteHeader sends them off. 17 is the byte length of the body below
    // and must change with it.
    w.Header().Set("Connection", "close");
    w.Header().Set("Content-Length", "17");
    w.WriteHeader(413);
    w.Write("Request too large");
    w.Flush();
}

}  // namespace vcjuke
