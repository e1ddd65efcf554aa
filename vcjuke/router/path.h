// URL path helpers shared by the router, the redirects and the file server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace router {

// Canonical form of a URL path: leading "/", runs of "/" collapsed, "." and
// ".." elements resolved (".." at the root is dropped). A trailing "/" of an
// input longer than two bytes stays, as does one left by a final ".".
std::string CleanPath(std::string_view p);

// As CleanPath, but any trailing "/" of the input stays. Used for the
// Location of redirects.
std::string CleanPathKeepTrailingSlash(std::string_view p);

// Resolves %XX escapes. None when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s);

// Percent-decodes, keeping malformed escapes as they are.
std::string PercentDecodeLenient(std::string_view s);

// The path and query of a request target (origin form "/p?q", absolute form
// "http://host/p?q", or "*").
struct TargetParts {
    std::string_view path;
    std::string_view query;
    bool hasQuery = false;
};
TargetParts SplitTarget(std::string_view target);

}  // namespace router
