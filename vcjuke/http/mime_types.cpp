/*
 * Maps file extensions to content types through two tables, one keyed by the extension as written
 * and one by its lower-case form. Construction fills in the built-in types, then LoadFile lays
 * mime.types files over them through Set, where a later entry replaces an earlier one. Lookups try
 * the exact table first.
 */
#include "http/mime_types.h"

#include <fstream>
#include <sstream>

namespace vcjuke {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

MimeTypes::MimeTypes() {
    // The four types the web interface depends on, plus common ones so that
    // fonts and images get a type on hosts without a mime.types file.
    static const std::pair<const char*, const char*> kBuiltIn[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "application/x-javascript"},
        {".png", "image/png"},
        {".gif", "image/gif"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".eot", "application/vnd.ms-fontobject"},
    };
    for (const auto& [ext, type] : kBuiltIn) Set(ext, type);
}

const MimeTypes& MimeTypes::System() {
    // Initialised once, even when several threads make the first call; later changes to the files
    // go unnoticed.
    static const MimeTypes table =
        FromFiles({"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"});
    return table;
}

MimeTypes MimeTypes::FromFiles(const std::vector<std::filesystem::path>& files) {
    MimeTypes t;
    for (const auto& f : files) t.LoadFile(f);
    return t;
}

void MimeTypes::Set(std::string ext, std::string type) {
    // Copies, because the next line moves both strings away. Extensions that differ only in case
    // share one slot here, and the last one set wins.
    lower_[ToLower(ext)] = type;
    exact_[std::move(ext)] = std::move(type);
}

void MimeTypes::LoadFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type;
        if (!(words >> type)) continue;
        if (type.starts_with("text/") && type.find("charset") == std::string::npos) {
            type += "; charset=utf-8";
        }
        // A line "text/plain txt LOG" sets ".txt" and ".LOG" to "text/plain; charset=utf-8"; a
        // type without extensions sets nothing.
        std::string ext;
        while (words >> ext) Set("." + ext, type);
    }
}

std::string MimeTypes::TypeByExtension(std::string_view ext) const {
    if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
    if (auto it = lower_.find(ToLower(ext)); it != lower_.end()) return it->second;
    return {};
}

std::string MimeTypes::TypeByFileName(std::string_view name) const {
    const std::size_t slash = name.rfind('/');
    // Directories are cut off first so that their dots do not count: "a.d/readme" has no type, and
    // "x.tar.gz" is looked up as ".gz".
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    return TypeByExtension(base.substr(dot));
}

}  // namespace vcjuke
