// Result of a type's own JSON or text operation.
#pragma once

#include <optional>
#include <string>

namespace jsonex {

// Either the produced text, or an error message (then text is unused).
struct MarshalResult {
    std::string text;
    std::optional<std::string> error;

    static MarshalResult Ok(std::string t) { return {std::move(t), std::nullopt}; }
    static MarshalResult Fail(std::string message) { return {{}, std::move(message)}; }
};

}  // namespace jsonex
