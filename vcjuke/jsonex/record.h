// Builders of field tables (see fields.h): each entry knows how to write
// its field and, for stored fields, how to read it back.
#pragma once

#include <string>

#include "jsonex/decode.h"
#include "jsonex/encode.h"
#include "jsonex/fields.h"

namespace jsonex {

// A plain field read through a member pointer.
template <class T, class M>
detail::FieldInfo Field(std::string name, M T::*member, std::string json, std::string jsonEx = {}) {
    detail::FieldInfo f;
    f.name = std::move(name);
    f.jsonTag = std::move(json);
    f.jsonExTag = std::move(jsonEx);
    f.quotable = detail::Quotable<M>();
    f.encode = [member](const void* rec, EncodeState& s, bool quoted) {
        return EncodeValue(static_cast<const T*>(rec)->*member, s, quoted);
    };
    f.isEmpty = [member](const void* rec) {
        return IsEmptyValue(static_cast<const T*>(rec)->*member);
    };
    f.decode = [member](void* rec, const nlohmann::json& j, DecodeState& s, bool quoted) {
        DecodeValue(j, static_cast<T*>(rec)->*member, s, quoted);
    };
    return f;
}

// A field whose value is computed from the record (written, never read).
template <class T, class Getter>
detail::FieldInfo Computed(std::string name, Getter get, std::string json,
                           std::string jsonEx = {}) {
    using M = std::remove_cvref_t<decltype(get(std::declval<const T&>()))>;
    detail::FieldInfo f;
    f.name = std::move(name);
    f.jsonTag = std::move(json);
    f.jsonExTag = std::move(jsonEx);
    f.quotable = detail::Quotable<M>();
    f.encode = [get](const void* rec, EncodeState& s, bool quoted) {
        return EncodeValue(get(*static_cast<const T*>(rec)), s, quoted);
    };
    f.isEmpty = [get](const void* rec) { return IsEmptyValue(get(*static_cast<const T*>(rec))); };
    return f;
}

// An embedded record held by value or through a pointer-like member. Its
// fields are promoted into the outer object unless a key is given.
template <class T, class M>
detail::FieldInfo Embed(std::string name, M T::*member, std::string json = {},
                        std::string jsonEx = {}) {
    detail::FieldInfo f = Field(std::move(name), member, std::move(json), std::move(jsonEx));
    f.embedded = true;
    if constexpr (detail::PointerLike<M>) {
        using B = typename detail::PointeeOf<M>::type;
        static_assert(detail::Described<B>, "embedded type needs JsonFields()");
        f.embeddedDesc = &detail::Describe<B>;
        f.embeddedAccess = [member](const void* rec) -> const void* {
            const M& p = static_cast<const T*>(rec)->*member;
            return p ? static_cast<const void*>(&*p) : nullptr;
        };
        f.embeddedAccessMut = [member](void* rec) -> void* {
            M& p = static_cast<T*>(rec)->*member;
            if constexpr (detail::IsOptional<M>::value) {
                if (!p) p.emplace();
            } else if constexpr (detail::IsSmartPointer<M>::value) {
                if (!p) p.reset(new B());
            }
            return p ? static_cast<void*>(&*p) : nullptr;  // raw pointers are never made here
        };
    } else {
        static_assert(detail::Described<M>, "embedded type needs JsonFields()");
        f.embeddedDesc = &detail::Describe<M>;
        f.embeddedAccess = [member](const void* rec) -> const void* {
            return &(static_cast<const T*>(rec)->*member);
        };
        f.embeddedAccessMut = [member](void* rec) -> void* {
            return &(static_cast<T*>(rec)->*member);
        };
    }
    return f;
}

// A base class B of T, embedded.
template <class T, class B>
detail::FieldInfo EmbedBase(std::string name, std::string json = {}, std::string jsonEx = {}) {
    static_assert(std::is_base_of_v<B, T> && detail::Described<B>);
    detail::FieldInfo f;
    f.name = std::move(name);
    f.jsonTag = std::move(json);
    f.jsonExTag = std::move(jsonEx);
    f.encode = [](const void* rec, EncodeState& s, bool) {
        return EncodeValue(static_cast<const B&>(*static_cast<const T*>(rec)), s, false);
    };
    f.isEmpty = [](const void*) { return false; };
    f.embedded = true;
    f.embeddedDesc = &detail::Describe<B>;
    f.embeddedAccess = [](const void* rec) -> const void* {
        return static_cast<const B*>(static_cast<const T*>(rec));
    };
    f.embeddedAccessMut = [](void* rec) -> void* { return static_cast<B*>(static_cast<T*>(rec)); };
    f.decode = [](void* rec, const nlohmann::json& j, DecodeState& s, bool) {
        DecodeValue(j, static_cast<B&>(*static_cast<T*>(rec)), s, false);
    };
    return f;
}

}  // namespace jsonex
