// Errors of the JSON encoder.
#pragma once

#include <cstddef>
#include <string>

namespace jsonex {

struct Error {
    enum class Kind {
        UnsupportedValue,  // NaN or an infinity
        Marshaler,         // a type's own JSON or text operation failed
        Syntax,            // a marshaler produced invalid JSON
        Write,             // the encoder's writer failed
        Type,              // decoding: a JSON value does not fit its target
    };
    Kind kind;
    std::string message;
    std::size_t offset = 0;  // byte offset of a syntax error
};

}  // namespace jsonex
