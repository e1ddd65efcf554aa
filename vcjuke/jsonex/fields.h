// Field tables: each record type describes its fields once, with the key of
// the stored/standard JSON form ("json" tag) and, where the API views differ,
// the key of the view form ("jsonEx" tag). Both encodings read the same
// table.
//
//   struct User {
//       std::string Id, Name, Salt;
//       static jsonex::Fields JsonFields() {
//           return {jsonex::Field("Id", &User::Id, "id"),
//                   jsonex::Field("Name", &User::Name, "name"),
//                   jsonex::Field("Salt", &User::Salt, "salt", "-")};
//       }
//   };
//
// A tag is "key[,option...]"; options are "omitempty" and "string"; a tag
// of exactly "-" hides the field. An empty or invalid key falls back to the
// field's own name. Embedded records (Embed, EmbedBase) promote their fields
// into the outer object unless the embedding field has a key of its own.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <typeindex>
#include <vector>

namespace jsonex {

// Standard: the "json" tags (stored JSON, most replies).
// View: the "jsonEx" tag where a field has one, else its "json" tag.
enum class Mode { Standard, View };

class EncodeState;
class DecodeState;

namespace detail {

struct RecordDesc;

using RecordAccessor = std::function<const void*(const void*)>;
using MutableRecordAccessor = std::function<void*(void*)>;

struct FieldInfo {
    std::string name;
    std::string jsonTag;
    std::string jsonExTag;
    bool quotable = false;  // bool, number or text: the "string" option applies
    // Writes the field's value; rec points at the declaring record.
    std::function<bool(const void* rec, EncodeState&, bool quoted)> encode;
    std::function<bool(const void* rec)> isEmpty;
    // Reads the field from a JSON value; null for computed fields.
    std::function<void(void* rec, const nlohmann::json&, DecodeState&, bool quoted)> decode;
    // Embedded records only.
    bool embedded = false;
    const RecordDesc& (*embeddedDesc)() = nullptr;
    RecordAccessor embeddedAccess;            // the embedded record, or null when absent
    MutableRecordAccessor embeddedAccessMut;  // the embedded record, made when absent
};

struct RecordDesc {
    std::type_index type;
    std::vector<FieldInfo> fields;
};

// One field as written and read: key, options and how to reach it from the outer
// record through embedded records.
struct ResolvedField {
    std::string key;
    bool tagged = false;
    std::vector<int> index;
    bool omitEmpty = false;
    bool quoted = false;
    std::vector<const FieldInfo*> path;  // embedding fields, outermost first
    const FieldInfo* info = nullptr;
};

std::vector<ResolvedField> AnalyzeFields(const RecordDesc& desc, Mode mode);

// True when the key may be written: letters, digits, blank and
// !#$%&()*+-./:<=>?@[]^_{|}~.
bool IsValidKey(std::string_view key);

}  // namespace detail

using Fields = std::vector<detail::FieldInfo>;

}  // namespace jsonex
