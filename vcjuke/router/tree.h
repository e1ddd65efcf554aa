// Radix tree of route paths for one HTTP method. Static segments are
// matched byte for byte; ":name" matches one segment, "/*name" the rest of
// the path. Children are kept ordered by how many routes pass through them.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "router/handle.h"
#include "router/params.h"

namespace router {

// A malformed or conflicting route registration; a programming error that
// must stop the program at start.
class RegistrationError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

enum class NodeType : std::uint8_t { Static = 0, Param = 1, CatchAll = 2 };

class Node {
public:
    // Registers the route path with its handle (non-null).
    void AddRoute(std::string_view path, std::shared_ptr<const Handle> handle);

    struct Match {
        const Handle* handle = nullptr;
        Params params;     // raw (still escaped) values
        bool tsr = false;  // a route exists with / without a trailing slash
    };
    Match GetValue(std::string_view path) const;

    // Finds the registered spelling of a path ignoring case, optionally
    // adding or removing a trailing slash; appends it to out when found.
    bool FindCaseInsensitivePath(std::string_view path, bool fixTrailingSlash,
                                 std::string& out) const;

private:
    void InsertChild(std::uint8_t numParams, std::string_view path,
                     std::shared_ptr<const Handle> handle);
    std::size_t IncrementChildPrio(std::size_t pos);

    std::string path_;
    bool wildChild_ = false;
    NodeType nType_ = NodeType::Static;
    std::uint8_t maxParams_ = 0;
    std::string indices_;
    std::vector<std::unique_ptr<Node>> children_;
    std::shared_ptr<const Handle> handle_;
    std::uint32_t priority_ = 0;
};

}  // namespace router
