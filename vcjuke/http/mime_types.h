// Content types by file extension: a small built-in table, extended and
// overridden by the host's mime.types files. Text types from those files
// get "; charset=utf-8".
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vcjuke {

class MimeTypes {
public:
    // Built-in table plus /etc/mime.types, /etc/apache2/mime.types and
    // /etc/apache/mime.types where present (later files win). Loaded once.
    static const MimeTypes& System();

    // Built-in table plus the given files, in order.
    static MimeTypes FromFiles(const std::vector<std::filesystem::path>& files);

    // The type for an extension with its dot (".css"); exact match first,
    // then lower-cased. Empty when unknown.
    std::string TypeByExtension(std::string_view ext) const;

    // The type for a file name's extension; empty when unknown.
    std::string TypeByFileName(std::string_view name) const;

private:
    MimeTypes();
    void Set(std::string ext, std::string type);
    void LoadFile(const std::filesystem::path& file);

    std::map<std::string, std::string, std::less<>> exact_;
    std::map<std::string, std::string, std::less<>> lower_;
};

}  // namespace vcjuke
