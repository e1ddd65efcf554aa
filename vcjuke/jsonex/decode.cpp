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
    if (j.is_number()) return "number " + j.dump();
    if (j.is_string()) return "string";
    if (j.is_boolean()) return "bool";
    if (j.is_array()) return "array";
    if (j.is_object()) return "object";
    return "null";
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
        field->info->decode(target, value, s, field->quoted);
    }
}

}  // namespace jsonex::detail
