// JSON encoding of values and described records, in the standard form or
// the API-view form (see fields.h).
//
// Types and how they are written:
//   bool, integers, float/double  -> JSON literals / numbers (float as 32-bit)
//   std::string, string_view       -> JSON strings
//   jsonex::Number                 -> its text as is ("0" when empty)
//   std::vector<uint8_t>           -> Base64 string
//   std::vector, std::array, ...   -> arrays
//   std::map/unordered_map<string> -> objects with keys in byte order
//   std::chrono::sys_time<...>     -> RFC 3339 text in UTC
//   std::optional, pointers        -> null when empty, else the value
//   std::optional<std::vector<T>>  -> null for a list never filled
//   types with MarshalJSON()       -> their own JSON, checked and compacted
//   types with MarshalText()       -> their text as a JSON string
//   types with JsonFields()        -> objects (see fields.h)
// Encoding stops at the first error (NaN/infinity, a failing marshaler).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "jsonex/error.h"
#include "jsonex/fields.h"
#include "jsonex/marshal_result.h"
#include "jsonex/number.h"
#include "jsonex/text.h"
#include "jsonex/time.h"
#include "jsonex/traits.h"

namespace jsonex {

class EncodeState {
public:
    explicit EncodeState(Mode m) : mode(m) {}
    std::string buf;
    std::optional<Error> err;
    Mode mode;

    bool Fail(Error e) {
        if (!err) err = std::move(e);
        return false;
    }
};

namespace detail {

bool EncodeRecord(const void* rec, const std::vector<ResolvedField>& fields, EncodeState& s);

template <class T>
void AppendInteger(std::string& out, T v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace detail

template <class V>
bool IsEmptyValue(const V& v) {
    using T = std::remove_cvref_t<V>;
    if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == 0;
    } else if constexpr (std::is_same_v<T, Number>) {
        return v.String().empty();
    } else if constexpr (std::is_same_v<T, const char*>) {
        return v == nullptr || *v == '\0';
    } else if constexpr (detail::PointerLike<T>) {
        return !v;
    } else if constexpr (detail::StringLike<T> || detail::IsMap<T>::value || detail::Sequence<T>) {
        return v.size() == 0;
    } else {
        return false;  // records and marshalers are never empty
    }
}

template <class V>
bool EncodeValue(const V& v, EncodeState& s, bool quoted = false) {
    using T = std::remove_cvref_t<V>;
    if constexpr (detail::HasMarshalJSON<T>) {
        MarshalResult r = v.MarshalJSON();
        if (r.error) {
            return s.Fail({Error::Kind::Marshaler, "json: error calling MarshalJSON for type " +
                                                       TypeName(typeid(T)) + ": " + *r.error});
        }
        if (auto e = AppendCompact(s.buf, r.text)) {
            return s.Fail({Error::Kind::Marshaler,
                           "json: error calling MarshalJSON for type " + TypeName(typeid(T)) +
                               ": " + e->message,
                           e->offset});
        }
        return true;
    } else if constexpr (detail::HasMarshalText<T>) {
        MarshalResult r = v.MarshalText();
        if (r.error) {
            return s.Fail({Error::Kind::Marshaler, "json: error calling MarshalJSON for type " +
                                                       TypeName(typeid(T)) + ": " + *r.error});
        }
        AppendString(s.buf, r.text);
        return true;
    } else if constexpr (detail::IsSysTime<T>::value) {
        return EncodeValue(Time::Utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(v)), s,
                           false);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (quoted) s.buf += '"';
        s.buf += v ? "true" : "false";
        if (quoted) s.buf += '"';
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        if (quoted) s.buf += '"';
        if constexpr (sizeof(T) == 1) {
            detail::AppendInteger(s.buf, static_cast<int>(v));
        } else {
            detail::AppendInteger(s.buf, v);
        }
        if (quoted) s.buf += '"';
        return true;
    } else if constexpr (std::is_floating_point_v<T>) {
        const int bits = std::is_same_v<T, float> ? 32 : 64;
        if (quoted) s.buf += '"';
        if (!AppendFloat(s.buf, static_cast<double>(v), bits)) {
            const double d = static_cast<double>(v);
            return s.Fail({Error::Kind::UnsupportedValue,
                           std::string("json: unsupported value: ") + (d != d  ? "NaN"
                                                                       : d > 0 ? "+Inf"
                                                                               : "-Inf")});
        }
        if (quoted) s.buf += '"';
        return true;
    } else if constexpr (std::is_same_v<T, Number>) {
        s.buf += v.String().empty() ? std::string("0") : v.String();
        return true;
    } else if constexpr (detail::StringLike<T>) {
        std::string_view text = v;
        if (quoted) {
            std::string inner;
            AppendString(inner, text);
            AppendString(s.buf, inner);
        } else {
            AppendString(s.buf, text);
        }
        return true;
    } else if constexpr (detail::ByteVector<T>) {
        AppendBase64String(s.buf, std::span<const std::uint8_t>(v.data(), v.size()));
        return true;
    } else if constexpr (detail::PointerLike<T>) {
        if (!v) {
            s.buf += "null";
            return true;
        }
        return EncodeValue(*v, s, false);
    } else if constexpr (detail::IsMap<T>::value) {
        using Key = std::remove_cvref_t<typename T::key_type>;
        static_assert(detail::StringLike<Key>, "json: unsupported type: map keys must be text");
        std::vector<std::pair<std::string_view, const typename T::mapped_type*>> entries;
        entries.reserve(v.size());
        for (const auto& [k, val] : v) entries.emplace_back(std::string_view(k), &val);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        s.buf += '{';
        bool first = true;
        for (const auto& [k, val] : entries) {
            if (!first) s.buf += ',';
            first = false;
            AppendString(s.buf, k);
            s.buf += ':';
            if (!EncodeValue(*val, s, false)) return false;
        }
        s.buf += '}';
        return true;
    } else if constexpr (detail::Sequence<T>) {
        s.buf += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) s.buf += ',';
            first = false;
            if (!EncodeValue(e, s, false)) return false;
        }
        s.buf += ']';
        return true;
    } else if constexpr (detail::Described<T>) {
        return detail::EncodeRecord(&v, detail::Resolved<T>(s.mode), s);
    } else {
        static_assert(sizeof(T) == 0, "json: unsupported type");
        return false;
    }
}

// The JSON text of a value, or an error (then text is empty).
struct Marshaled {
    std::string text;
    std::optional<Error> error;
    bool ok() const { return !error; }
};

template <class V>
Marshaled MarshalAs(const V& v, Mode mode) {
    EncodeState s(mode);
    if (!EncodeValue(v, s)) return {{}, std::move(s.err)};
    return {std::move(s.buf), std::nullopt};
}

// The API-view encoding.
template <class V>
Marshaled Marshal(const V& v) {
    return MarshalAs(v, Mode::View);
}

// The standard encoding (stored JSON and plain replies).
template <class V>
Marshaled MarshalStandard(const V& v) {
    return MarshalAs(v, Mode::Standard);
}

// Streams values to a writer, one JSON text plus a line feed per Encode,
// in a single write. A failed write is kept and returned by every later
// call without writing again.
class Encoder {
public:
    // Returns an error message when the bytes could not be written.
    using Writer = std::function<std::optional<std::string>(std::string_view)>;

    explicit Encoder(Writer w, Mode mode = Mode::View) : w_(std::move(w)), mode_(mode) {}

    template <class V>
    std::optional<Error> Encode(const V& v) {
        if (err_) return err_;
        EncodeState s(mode_);
        s.buf = TakeBuffer();
        if (!EncodeValue(v, s)) return s.err;  // the buffer is dropped
        s.buf += '\n';
        if (auto failed = w_(s.buf)) err_ = Error{Error::Kind::Write, *failed};
        ReturnBuffer(std::move(s.buf));
        return err_;
    }

private:
    static std::string TakeBuffer();
    static void ReturnBuffer(std::string buf);

    Writer w_;
    Mode mode_;
    std::optional<Error> err_;
};

}  // namespace jsonex
