// Type classification shared by the encoder and the decoder, and the
// per-type caches of record descriptions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "jsonex/fields.h"
#include "jsonex/marshal_result.h"
#include "jsonex/number.h"

namespace jsonex {

// Name of a type for error messages.
std::string TypeName(const std::type_info& t);

}  // namespace jsonex

namespace jsonex::detail {

// Matches the exact type only: a const-qualified optional is not recognised, so qualifiers must be
// stripped before asking.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Covers shared_ptr and unique_ptr with any deleter; weak_ptr stays out, as it cannot be
// dereferenced.
template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

// const char* satisfies this as well as StringLike, so code that branches on both must choose its
// order deliberately.
template <class T>
concept PointerLike = std::is_pointer_v<T> || IsOptional<T>::value || IsSmartPointer<T>::value;

// Takes the type that dereferencing yields, without const or reference: shared_ptr<const X> gives
// X.
template <class T>
struct PointeeOf {
    using type = std::remove_cvref_t<decltype(*std::declval<const T&>())>;
};

// The method must be callable on a const object and return MarshalResult by value; a reference or
// a convertible type does not count.
template <class T>
concept HasMarshalJSON = requires(const T& v) {
    { v.MarshalJSON() } -> std::same_as<MarshalResult>;
};
template <class T>
concept HasMarshalText = requires(const T& v) {
    { v.MarshalText() } -> std::same_as<MarshalResult>;
};
// JsonFields must be static, since it is called on the type without an object.
template <class T>
concept Described = requires {
    { T::JsonFields() } -> std::convertible_to<Fields>;
};

template <class T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*>;

// A point in time of the system clock at any precision; written as RFC 3339
// text in UTC.
template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// Such a vector is also a Sequence, so code that treats bytes apart has to test this first.
template <class T>
concept ByteVector = std::is_same_v<T, std::vector<std::uint8_t>>;

// Strings and maps have begin, end and size too, hence their explicit exclusion. Sets and
// std::array qualify.
template <class T>
concept Sequence = !StringLike<T> && !IsMap<T>::value && requires(const T& v) {
    v.begin();
    v.end();
    v.size();
};

template <class T>
constexpr bool IsScalar = std::is_arithmetic_v<T> || StringLike<T> || std::is_same_v<T, Number>;

// Looks through one pointer level only: optional<int> qualifies, int** does not. The branch must
// be if constexpr, because PointeeOf<int> would not compile.
template <class T>
constexpr bool Quotable() {
    if constexpr (PointerLike<T>) {
        return IsScalar<typename PointeeOf<T>::type>;
    } else {
        return IsScalar<T>;
    }
}

// Built on the first call for T and kept until the program ends, so callers may hold the
// reference.
template <class T>
const RecordDesc& Describe() {
    static const RecordDesc desc{std::type_index(typeid(T)), T::JsonFields()};
    return desc;
}

// Each mode has its own static, so a mode that is never asked for is never analysed. The returned
// references stay valid like those of Describe.
template <class T>
const std::vector<ResolvedField>& Resolved(Mode mode) {
    // Computed once per type and mode; the statics make it thread-safe.
    if (mode == Mode::View) {
        static const std::vector<ResolvedField> view = AnalyzeFields(Describe<T>(), Mode::View);
        return view;
    }
    static const std::vector<ResolvedField> standard = AnalyzeFields(Describe<T>(), Mode::Standard);
    return standard;
}

}  // namespace jsonex::detail
