// Standard JSON decoding into values and described records, the reading
// counterpart of the standard encoding (the "json" keys of the field
// tables):
//  - object keys match field keys exactly, else without regard to case;
//    unknown keys are ignored; missing members leave fields unchanged;
//  - null empties optionals, pointers, lists and maps and leaves anything
//    else unchanged;
//  - a value that does not fit its field (a fraction or out-of-range number
//    for an integer, text for a number...) is an error, but the other
//    fields are still read; the first such error is returned. Its message
//    names JSON types and the key, never C++ types, since clients see it:
//    "cannot decode number into text for key password";
//  - ",string" fields take their value as a JSON text inside a string;
//  - byte lists come from standard Base64 text, times from RFC 3339 text.
// A whole text must be exactly one JSON value; an empty text is an error.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jsonex/error.h"
#include "jsonex/text.h"
#include "jsonex/time.h"
#include "jsonex/traits.h"
#include "util/encodings.h"

namespace jsonex {

class DecodeState {
public:
    std::optional<Error> err;
    // The key path being decoded ("a.b"), for error messages.
    std::string key;

    void Fail(std::string message) {
        if (!err) err = Error{Error::Kind::Type, std::move(message)};
    }
};

namespace detail {

template <class T>
concept HasUnmarshalJSON = requires(T& v, const nlohmann::json& j) {
    { v.UnmarshalJSON(j) } -> std::same_as<std::optional<std::string>>;
};

void DecodeRecord(void* rec, const std::vector<ResolvedField>& fields, const nlohmann::json& j,
                  DecodeState& s);

// The JSON type of a value as messages name it: "number", "text",
// "boolean", "list", "object" or "null".
std::string JsonKind(const nlohmann::json& j);

// The JSON type a C++ target accepts, in the words of JsonKind.
template <class T>
const char* TargetKind() {
    if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_integral_v<T>) {
        return "integer";
    } else if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, Number>) {
        return "number";
    } else if constexpr (IsMap<T>::value || Described<T>) {
        return "object";
    } else if constexpr (Sequence<T> && !ByteVector<T>) {
        return "list";
    } else {
        return "text";  // strings, Base64 bytes, times
    }
}

// " for key <path>", or nothing at the top level.
std::string ForKey(const DecodeState& s);

}  // namespace detail

template <class V>
void DecodeValue(const nlohmann::json& j, V& v, DecodeState& s, bool quoted = false) {
    using T = std::remove_cvref_t<V>;
    auto mismatch = [&] {
        s.Fail("cannot decode " + detail::JsonKind(j) + " into " + detail::TargetKind<T>() +
               detail::ForKey(s));
    };

    if constexpr (detail::HasUnmarshalJSON<T>) {
        if (auto e = v.UnmarshalJSON(j)) s.Fail(*e);
    } else if constexpr (detail::IsOptional<T>::value || detail::IsSmartPointer<T>::value) {
        using E = typename detail::PointeeOf<T>::type;
        if (j.is_null()) {
            v = T();
            return;
        }
        if (!v) {
            if constexpr (detail::IsOptional<T>::value) {
                v.emplace();
            } else if constexpr (std::is_same_v<T, std::shared_ptr<E>>) {
                v = std::make_shared<E>();
            } else {
                v = std::make_unique<E>();
            }
        }
        DecodeValue(j, *v, s, false);
    } else if constexpr (std::is_pointer_v<T>) {
        if (j.is_null()) {
            v = nullptr;
        } else if (v) {
            DecodeValue(j, *v, s, false);  // owned elsewhere; never allocated here
        } else {
            mismatch();
        }
    } else if constexpr (detail::IsMap<T>::value || detail::Sequence<T> || detail::ByteVector<T>) {
        if (j.is_null()) {
            v = T();
            return;
        }
        if constexpr (detail::ByteVector<T>) {
            if (!j.is_string()) return mismatch();
            auto bytes = vcjuke::Base64Decode(j.get_ref<const std::string&>());
            if (!bytes) return s.Fail("cannot decode text as Base64" + detail::ForKey(s));
            v = std::move(*bytes);
        } else if constexpr (detail::IsMap<T>::value) {
            if (!j.is_object()) return mismatch();
            for (const auto& [key, value] : j.items()) {
                typename T::mapped_type element{};
                DecodeValue(value, element, s, false);
                v.insert_or_assign(typename T::key_type(key), std::move(element));
            }
        } else if constexpr (detail::IsStdArray<T>::value) {
            if (!j.is_array()) return mismatch();
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i < j.size()) {
                    DecodeValue(j[i], v[i], s, false);
                } else {
                    v[i] = typename T::value_type{};
                }
            }
        } else {
            if (!j.is_array()) return mismatch();
            v.clear();
            for (const auto& item : j) {
                typename T::value_type element{};
                DecodeValue(item, element, s, false);
                v.insert(v.end(), std::move(element));
            }
        }
    } else if (j.is_null()) {
        return;  // leaves scalars and records unchanged
    } else if constexpr (detail::IsSysTime<T>::value) {
        Time t;
        if (auto e = t.UnmarshalJSON(j)) return s.Fail(*e);
        // Clock times pass through nanoseconds since the epoch (here and when
        // encoded), which hold the years 1678 to 2262 only.
        using std::chrono::nanoseconds;
        using std::chrono::seconds;
        constexpr seconds kEarliest =
            std::chrono::duration_cast<seconds>(nanoseconds::min()) + seconds(1);
        constexpr seconds kLatest =
            std::chrono::duration_cast<seconds>(nanoseconds::max()) - seconds(1);
        const seconds sinceEpoch = t.wholeSeconds.time_since_epoch();
        if (sinceEpoch < kEarliest || sinceEpoch > kLatest) {
            return s.Fail("cannot decode a time outside the years 1678 to 2262" +
                          detail::ForKey(s));
        }
        v = std::chrono::time_point_cast<typename T::duration>(t.wholeSeconds +
                                                               std::chrono::nanoseconds(t.nanos));
    } else if constexpr (detail::IsScalar<T>) {
        if (quoted) {
            if (!j.is_string()) {
                return s.Fail("cannot decode " + detail::JsonKind(j) + " into " +
                              detail::TargetKind<T>() + " in quotes" + detail::ForKey(s));
            }
            auto inner = nlohmann::json::parse(j.get_ref<const std::string&>(), nullptr, false);
            if (inner.is_discarded() || inner.is_null() || inner.is_structured()) {
                return s.Fail("cannot decode quoted text into " +
                              std::string(detail::TargetKind<T>()) + detail::ForKey(s));
            }
            return DecodeValue(inner, v, s, false);
        }
        if constexpr (std::is_same_v<T, bool>) {
            if (!j.is_boolean()) return mismatch();
            v = j.get<bool>();
        } else if constexpr (std::is_integral_v<T>) {
            if (j.is_number_unsigned()) {
                const auto u = j.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return mismatch();
                v = static_cast<T>(u);
            } else if (j.is_number_integer()) {
                const auto i = j.get<std::int64_t>();
                if constexpr (std::is_unsigned_v<T>) {
                    if (i < 0 || static_cast<std::uint64_t>(i) >
                                     static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                        return mismatch();
                    }
                } else {
                    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
                        return mismatch();
                    }
                }
                v = static_cast<T>(i);
            } else {
                return mismatch();
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!j.is_number()) return mismatch();
            const double d = j.get<double>();
            if (std::abs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
                return mismatch();
            }
            v = static_cast<T>(d);
        } else if constexpr (std::is_same_v<T, Number>) {
            if (!j.is_number()) return mismatch();
            v = Number(j.dump());
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!j.is_string()) return mismatch();
            v = j.get<std::string>();
        } else {
            static_assert(sizeof(T) == 0, "json: cannot decode into this text type");
        }
    } else if constexpr (detail::Described<T>) {
        if (!j.is_object()) return mismatch();
        detail::DecodeRecord(&v, detail::Resolved<T>(Mode::Standard), j, s);
    } else {
        static_assert(sizeof(T) == 0, "json: unsupported type");
    }
}

// Decodes one JSON value given as text. Bytes that are not well-formed
// UTF-8 read as U+FFFD, as in the standard decoding (outside strings they
// are a syntax error either way).
template <class V>
std::optional<Error> Unmarshal(std::string_view text, V& v) {
    std::optional<std::string> replaced = ReplaceInvalidUtf8(text);
    if (replaced) text = *replaced;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        return Error{Error::Kind::Syntax, text.find_first_not_of(" \t\r\n") == std::string::npos
                                              ? "unexpected end of JSON input"
                                              : "invalid JSON input"};
    }
    DecodeState s;
    DecodeValue(j, v, s);
    return s.err;
}

// Decodes an already parsed value.
template <class V>
std::optional<Error> UnmarshalJson(const nlohmann::json& j, V& v) {
    DecodeState s;
    DecodeValue(j, v, s);
    return s.err;
}

}  // namespace jsonex
