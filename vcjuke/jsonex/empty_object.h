// A member that is always written as {} and ignored on reading: a stored
// document may name a field (a lock, say) that carries no data.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "jsonex/marshal_result.h"

namespace jsonex {

struct EmptyObject {
    MarshalResult MarshalJSON() const { return MarshalResult::Ok("{}"); }
    std::optional<std::string> UnmarshalJSON(const nlohmann::json&) { return std::nullopt; }
    bool operator==(const EmptyObject&) const = default;
};

}  // namespace jsonex
