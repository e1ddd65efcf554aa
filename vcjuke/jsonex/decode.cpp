/*
 * Fills a described record by walking the members of the JSON object rather than the fields, so a
 * field without a member is never touched. DecodeRecord pairs each member with a field and hands
 * the value to that field's decode function, along with the shared DecodeState that carries the
 * key path and first error. JsonKind and ForKey supply wording for the messages.
 */
#include "jsonex/decode.h"

namespace jsonex::detail {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string JsonKind(const nlohmann::json& j) {
    if (j.is_number()) return "number";
    if (j.is_string()) return "text";
    if (j.is_boolean()) return "boolean";
    if (j.is_array()) return "list";
    if (j.is_object()) return "object";
    return "null";
}

std::string ForKey(const DecodeState& s) {
    return s.key.empty() ? std::string() : " for key " + s.key;
}

void DecodeRecord(void* rec, const std::vector<ResolvedField>& fields, const nlohmann::json& j,
                  DecodeState& s) {
    for (const auto& [key, value] : j.items()) {
        const ResolvedField* field = nullptr;
        for (const ResolvedField& f : fields) {
            if (f.key == key) {
                field = &f;
                break;
            }
        }
        // Folding starts only after the whole table had no exact match, so an exact key wins
        // whatever the field order.
        if (!field) {
            for (const ResolvedField& f : fields) {
                if (EqualFold(f.key, key)) {
                    field = &f;
                    break;
                }
            }
        }
        if (!field || !field->info->decode) continue;
        void* target = rec;
        for (const FieldInfo* step : field->path) {
            target = step->embeddedAccessMut(target);
            if (!target) break;
        }
        if (!target) continue;
        const std::size_t outer = s.key.size();
        if (outer != 0) s.key += '.';
        s.key += field->key;
        field->info->decode(target, value, s, field->quoted);
        // Cuts the path back for the next member: inside "a", field "b" makes it "a.b", then "a"
        // again.
        s.key.resize(outer);
    }
}

}  // namespace jsonex::detail
