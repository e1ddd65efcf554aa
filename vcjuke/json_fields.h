// One description of a record's JSON form: a static table of its fields with
// the `json` key (stored documents, plain API replies, request decoding) and,
// where a field has one, the `jsonEx` key of the API views.
//
// A record declares
//     static const auto& JsonFields() {
//         static const auto fields = std::make_tuple(
//             JsonField("id", &Bot::Id), JsonField("spaceUsed", &Bot::SpaceUsed,
//             "spaceUsed,string"), ...);
//         return fields;
//     }
// and ToJson / FromJson work on it. A `json` key of "-" is never written or
// read; a `jsonEx` of "-" hides the field from views; "name,string" writes a
// number as a decimal text in quotes; ",omitempty" leaves an empty value out.
//
// Writing keeps field order, writes absent optionals and lists as null.
// Reading ignores unknown keys, matches keys exactly and then without regard
// to letter case, leaves fields whose key is missing (or null, for
// non-optional fields) unchanged, and fails on a type mismatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace vcjuke {

using OrderedJson = nlohmann::ordered_json;

// A field that is always written as {} and ignored on reading (a lock that
// the stored form names).
struct EmptyJsonObject {};

template <typename Record, typename T>
struct JsonField {
    const char* json;
    T Record::*member;
    const char* json_ex = nullptr;  // null: same as json

    constexpr JsonField(const char* j, T Record::*m, const char* ex = nullptr)
        : json(j), member(m), json_ex(ex) {}
};

enum class JsonForm {
    kPlain,  // stored documents and plain replies: `json` keys
    kView,   // API views: `jsonEx` keys where given
};

namespace json_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string FormatTime(SysNanos t);
std::optional<SysNanos> ParseTime(std::string_view text);

template <typename T>
OrderedJson Encode(const T& value) {
    if constexpr (std::is_same_v<T, EmptyJsonObject>) {
        return OrderedJson::object();
    } else if constexpr (std::is_same_v<T, SysNanos>) {
        return FormatTime(value);
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        if (!value) return nullptr;
        return Encode(*value);
    } else if constexpr (IsVector<T>::value) {
        OrderedJson out = OrderedJson::array();
        for (const auto& v : value) out.push_back(Encode(v));
        return out;
    } else {
        return OrderedJson(value);
    }
}

// Decodes `in` into `out`; returns false on a type mismatch.
template <typename T>
bool Decode(const OrderedJson& in, T& out) {
    if constexpr (std::is_same_v<T, EmptyJsonObject>) {
        return true;
    } else if constexpr (IsOptional<T>::value) {
        if (in.is_null()) {
            out.reset();
            return true;
        }
        typename T::value_type v{};
        if (!Decode(in, v)) return false;
        out = std::move(v);
        return true;
    } else if constexpr (IsSharedPtr<T>::value) {
        if (in.is_null()) {
            out.reset();
            return true;
        }
        auto v = std::make_shared<typename T::element_type>();
        if (!Decode(in, *v)) return false;
        out = std::move(v);
        return true;
    } else if constexpr (IsVector<T>::value) {
        if (in.is_null()) {
            out.clear();
            return true;
        }
        if (!in.is_array()) return false;
        T v;
        for (const auto& e : in) {
            typename T::value_type item{};
            if (!Decode(e, item)) return false;
            v.push_back(std::move(item));
        }
        out = std::move(v);
        return true;
    } else if constexpr (std::is_same_v<T, SysNanos>) {
        if (!in.is_string()) return false;
        auto t = ParseTime(in.get<std::string>());
        if (!t) return false;
        out = *t;
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (in.is_null()) return true;
        if (!in.is_boolean()) return false;
        out = in.get<bool>();
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        if (in.is_null()) return true;
        if (std::is_unsigned_v<T>) {
            if (!in.is_number_unsigned()) return false;
            auto v = in.get<uint64_t>();
            if (v > std::numeric_limits<T>::max()) return false;
            out = static_cast<T>(v);
        } else {
            if (!in.is_number_integer()) return false;
            if (in.is_number_unsigned() &&
                in.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return false;
            auto v = in.get<int64_t>();
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                return false;
            out = static_cast<T>(v);
        }
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (in.is_null()) return true;
        if (!in.is_string()) return false;
        out = in.get<std::string>();
        return true;
    } else {
        static_assert(sizeof(T) == 0, "no JSON mapping for this field type");
    }
}

template <typename T>
bool IsEmptyValue(const T& value) {
    if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
        return !value;
    } else if constexpr (IsVector<T>::value || std::is_same_v<T, std::string>) {
        return value.empty();
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value == T{};
    } else {
        return false;
    }
}

bool KeyEqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace json_detail

// The record as a JSON object in field order.
template <typename Record>
OrderedJson ToJson(const Record& record, JsonForm form = JsonForm::kPlain) {
    OrderedJson out = OrderedJson::object();
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                std::string_view spec = f.json;
                if (form == JsonForm::kView && f.json_ex) spec = f.json_ex;
                std::string_view key = spec.substr(0, spec.find(','));
                std::string_view options =
                    spec.find(',') == std::string_view::npos ? "" : spec.substr(spec.find(','));
                if (key == "-") return;
                const auto& value = record.*(f.member);
                if (options.find("omitempty") != std::string_view::npos &&
                    json_detail::IsEmptyValue(value))
                    return;
                OrderedJson encoded = json_detail::Encode(value);
                if (options.find("string") != std::string_view::npos && encoded.is_number())
                    encoded = encoded.dump();
                out[std::string(key)] = std::move(encoded);
            };
            (one(field), ...);
        },
        Record::JsonFields());
    return out;
}

// Fills `record` from a JSON object. Returns an error text or nullopt.
template <typename Record>
std::optional<std::string> FromJson(const OrderedJson& in, Record& record) {
    if (!in.is_object()) return std::string("expected a JSON object");
    std::optional<std::string> error;
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                if (error) return;
                std::string_view key = f.json;
                key = key.substr(0, key.find(','));
                if (key == "-") return;
                auto it = in.find(std::string(key));
                if (it == in.end()) {
                    for (auto i = in.begin(); i != in.end(); ++i)
                        if (json_detail::KeyEqualsIgnoringCase(i.key(), key)) {
                            it = i;
                            break;
                        }
                }
                if (it == in.end()) return;
                if (!json_detail::Decode(*it, record.*(f.member)))
                    error = "cannot decode the value of \"" + std::string(key) + "\"";
            };
            (one(field), ...);
        },
        Record::JsonFields());
    return error;
}

// Parses text and fills `record`. Returns an error text or nullopt.
template <typename Record>
std::optional<std::string> FromJsonText(std::string_view text, Record& record) {
    OrderedJson in = OrderedJson::parse(text, nullptr, false);
    if (in.is_discarded()) return std::string("invalid JSON");
    return FromJson(in, record);
}

}  // namespace vcjuke
