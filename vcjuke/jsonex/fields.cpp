/*
 * Turns a record's field descriptions into the flat list of keys for one encoding mode.
 * AnalyzeFields walks the record and the records embedded in it level by level, reads tags through
 * ParseTag and IsValidKey, and collects candidates with the index path leading to them. Candidates
 * sharing a key are then grouped, Dominant picks at most one per group, and the winners return in
 * declaration order. The result points into the descriptions, so these must outlive it.
 */
#include "jsonex/fields.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace jsonex::detail {

namespace {

struct TagParts {
    std::string_view key;
    bool omitEmpty = false;
    bool asString = false;
};

// The returned key is a view into tag, so the tag's characters must outlive it. Unknown options
// are ignored: "id,omitempty,x" gives key "id" with only omitEmpty set.
TagParts ParseTag(std::string_view tag) {
    TagParts parts;
    const std::size_t comma = tag.find(',');
    parts.key = tag.substr(0, comma);
    if (comma == std::string_view::npos) return parts;
    std::string_view opts = tag.substr(comma + 1);
    while (!opts.empty()) {
        const std::size_t next = opts.find(',');
        const std::string_view opt = opts.substr(0, next);
        if (opt == "omitempty") parts.omitEmpty = true;
        if (opt == "string") parts.asString = true;
        if (next == std::string_view::npos) break;
        opts.remove_prefix(next + 1);
    }
    return parts;
}

// A record still to be explored, reached through `path` / `index`.
struct Pending {
    const RecordDesc* desc;
    std::vector<int> index;
    std::vector<const FieldInfo*> path;
};

// The one field that wins a key among several, if any: only the shallowest
// compete; exactly one tagged field wins; otherwise a lone field wins.
const ResolvedField* Dominant(const std::vector<const ResolvedField*>& group) {
    // The group must be non-empty and sorted by depth, as AnalyzeFields leaves it, so that front()
    // is among the shallowest. A null result drops the key altogether, even if a deeper field
    // could still supply it.
    const std::size_t depth = group.front()->index.size();
    const ResolvedField* tagged = nullptr;
    std::size_t competing = 0;
    for (const ResolvedField* f : group) {
        if (f->index.size() > depth) break;
        ++competing;
        if (f->tagged) {
            if (tagged) return nullptr;
            tagged = f;
        }
    }
    if (tagged) return tagged;
    if (competing > 1) return nullptr;
    return group.front();
}

}  // namespace

bool IsValidKey(std::string_view key) {
    if (key.empty()) return false;
    static constexpr std::string_view kPunct = "!#$%&()*+-./:<=>?@[]^_{|}~ ";
    // Read as unsigned char because std::isalnum is undefined for negative values.
    for (unsigned char c : key) {
        if (std::isalnum(c) || kPunct.find(static_cast<char>(c)) != std::string_view::npos)
            continue;
        if (c >= 0x80) continue;  // letters outside ASCII
        return false;
    }
    return true;
}

std::vector<ResolvedField> AnalyzeFields(const RecordDesc& root, Mode mode) {
    std::vector<ResolvedField> fields;
    std::vector<Pending> next{{&root, {}, {}}};
    std::map<std::type_index, int> count;
    std::set<std::type_index> visited;

    while (!next.empty()) {
        std::vector<Pending> current = std::move(next);
        next.clear();
        std::map<std::type_index, int> nextCount;

        for (const Pending& p : current) {
            // Types explored at a shallower level are skipped: their fields there already outrank
            // the same ones deeper down, and a record that embeds itself through a pointer would
            // otherwise keep the walk going forever.
            if (!visited.insert(p.desc->type).second) continue;
            for (std::size_t i = 0; i < p.desc->fields.size(); ++i) {
                const FieldInfo& f = p.desc->fields[i];
                std::string_view tag = f.jsonTag;
                // The view tag replaces the whole json tag, options included: with "id,omitempty"
                // and "ID", the view writes ID even when it is empty.
                if (mode == Mode::View && !f.jsonExTag.empty()) tag = f.jsonExTag;
                // Compared before parsing, so "-" hides the field while "-," gives it the key "-".
                if (tag == "-") continue;
                TagParts parts = ParseTag(tag);
                std::string_view key = IsValidKey(parts.key) ? parts.key : std::string_view();

                std::vector<int> index = p.index;
                index.push_back(static_cast<int>(i));

                if (key.empty() && f.embedded && f.embeddedDesc) {
                    const RecordDesc& inner = f.embeddedDesc();
                    // If two embedded records of this level both embed D, D is queued once but
                    // counted as 2, and the next round then adds each of its fields twice.
                    if (++nextCount[inner.type] == 1) {
                        std::vector<const FieldInfo*> path = p.path;
                        path.push_back(&f);
                        next.push_back(Pending{&inner, std::move(index), std::move(path)});
                    }
                    continue;
                }

                ResolvedField r;
                r.tagged = !key.empty();
                r.key = key.empty() ? f.name : std::string(key);
                r.index = std::move(index);
                r.omitEmpty = parts.omitEmpty;
                r.quoted = parts.asString && f.quotable;
                r.path = p.path;
                r.info = &f;
                fields.push_back(r);
                // A record reached twice at this level gives each of its
                // fields twice, so that they cancel out below.
                if (count[p.desc->type] > 1) fields.push_back(fields.back());
            }
        }
        count = std::move(nextCount);
    }

    // These pointers stay valid because fields no longer grows from here on.
    std::vector<const ResolvedField*> sorted;
    for (const ResolvedField& f : fields) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ResolvedField* a, const ResolvedField* b) {
                         if (a->key != b->key) return a->key < b->key;
                         if (a->index.size() != b->index.size())
                             return a->index.size() < b->index.size();
                         if (a->tagged != b->tagged) return a->tagged;
                         return a->index < b->index;
                     });

    std::vector<ResolvedField> out;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && sorted[j]->key == sorted[i]->key) ++j;
        std::vector<const ResolvedField*> group(sorted.begin() + static_cast<std::ptrdiff_t>(i),
                                                sorted.begin() + static_cast<std::ptrdiff_t>(j));
        if (const ResolvedField* winner = group.size() == 1 ? group.front() : Dominant(group)) {
            out.push_back(*winner);
        }
        i = j;
    }
    // Index paths compare element by element, so the order {0}, {1,0}, {1,1}, {2} puts promoted
    // fields where their embedding field stands.
    std::sort(out.begin(), out.end(),
              [](const ResolvedField& a, const ResolvedField& b) { return a.index < b.index; });
    return out;
}

}  // namespace jsonex::detail
