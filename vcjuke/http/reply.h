// Reply conventions of the web API that need no bot state:
//  - status replies: the reason phrase and a line feed as plain text;
//  - fixed JSON texts, written exactly as given (a blank after each colon);
//  - toJSON: the compact {"success","code","error"} body;
//  - the not-found redirect of unknown paths to the browser application;
//  - the 413 reply of oversized uploads, which closes the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jsonex/jsonex.h"
#include "router/http.h"

namespace vcjuke {

// Status with the standard reason phrase + "\n", "text/plain; charset=utf-8".
void WriteStatusReply(router::ResponseWriter& w, int status);

inline constexpr std::string_view kJsonSuccess = R"({"success": true})";
inline constexpr std::string_view kJsonFailure = R"({"success": false})";

// {"success": false, "error": "<text>"} with the text JSON-escaped.
std::string FixedErrorJson(std::string_view error);

// {"success": true, "<key>": "<value>"} with the value JSON-escaped, spaced
// like the fixed replies (the reply of a new identifier or a token).
std::string FixedSuccessJson(std::string_view key, std::string_view value);

// Writes a JSON body with status 200 (the content type is left to the
// caller or to sniffing).
void WriteJsonBody(router::ResponseWriter& w, std::string_view body);

// Writes a value in the API-view encoding as the body (encoding errors,
// which the API's records do not produce, leave the body empty).
template <class V>
void WriteViewJson(router::ResponseWriter& w, const V& value) {
    w.Write(jsonex::Marshal(value).text);
}

// Writes a value in the standard encoding as the body.
template <class V>
void WriteStandardJson(router::ResponseWriter& w, const V& value) {
    w.Write(jsonex::MarshalStandard(value).text);
}

// A streaming view encoder over a reply: one JSON text and a line feed per
// Encode, each in one write.
inline jsonex::Encoder ViewEncoder(router::ResponseWriter& w) {
    return jsonex::Encoder([&w](std::string_view bytes) -> std::optional<std::string> {
        if (w.Write(bytes)) return std::nullopt;
        return std::string("write to client failed");
    });
}

// The body built by toJSON.
struct SimpleSuccessError {
    bool Success = false;
    std::optional<std::int64_t> Code;
    std::optional<std::string> Error;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Success", &SimpleSuccessError::Success, "success"),
                jsonex::Field("Code", &SimpleSuccessError::Code, "code,omitempty"),
                jsonex::Field("Error", &SimpleSuccessError::Error, "error,omitempty")};
    }
};

// Reply record of several routes: "success" always, "error" when not empty.
struct DefaultResponse {
    bool Success = false;
    std::string Error;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Success", &DefaultResponse::Success, "success"),
                jsonex::Field("Error", &DefaultResponse::Error, "error,omitempty")};
    }
};

// {"success":false,"code":406,"error":"..."}; "error" only when given.
std::string toJSON(bool success, std::int64_t code,
                   std::optional<std::string_view> error = std::nullopt);

// The Location of the not-found redirect: "/#" followed by the escaped
// request path and, when the target had one, "?" and the raw query. The
// path is cleaned on its own (runs of "/" collapsed, "." and ".." resolved,
// trailing "/" kept), so the target always starts with "/#/".
std::string NotFoundLocation(const router::Request& r);

// Router NotFound handler: 301 to NotFoundLocation, so that the browser
// application handles its own client-side paths.
void notFoundRedirect(router::ResponseWriter& w, router::Request& r);

// 413 with "Connection: close", "Content-Length: 17" and the body
// "Request too large", flushed at once. The server then closes the
// connection without reading the request body.
void ReplyRequestTooLarge(router::ResponseWriter& w);

}  // namespace vcjuke
