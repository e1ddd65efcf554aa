// Serving files below a root. The request path (minus a route prefix) is
// percent-decoded; any ".." segment, NUL byte or invalid escape is refused;
// the file is opened so that neither ".." nor a symbolic link can lead
// outside the root. Directories and missing files answer 404; there are no
// listings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "http/mime_types.h"
#include "router/http.h"

namespace vcjuke {

// A file opened for reading.
class OpenFile {
public:
    virtual ~OpenFile() = default;
    virtual std::optional<std::uint64_t> Size() const = 0;
    // 0 at the end or on error (then ec is set).
    virtual std::size_t Read(std::span<char> buf, std::error_code& ec) = 0;
};

// A read-only tree of files addressed by clean absolute paths ("/js/a.js").
class FileSource {
public:
    virtual ~FileSource() = default;
    // The regular file at the path; null with the reason in ec when
    // missing, not a regular file, or not reachable below the root.
    virtual std::unique_ptr<OpenFile> Open(std::string_view path, std::error_code& ec) const = 0;

    std::unique_ptr<OpenFile> Open(std::string_view path) const {
        std::error_code ignored;
        return Open(path, ignored);
    }
};

// Files of a directory on disk, read anew on every request.
class DirectoryFileSource final : public FileSource {
public:
    explicit DirectoryFileSource(std::filesystem::path root) : root_(std::move(root)) {}
    using FileSource::Open;
    std::unique_ptr<OpenFile> Open(std::string_view path, std::error_code& ec) const override;

private:
    std::filesystem::path root_;
};

// The decoded, checked path below the root for an escaped request path;
// none when it must be refused. The result starts with "/".
std::optional<std::string> ConfinedFilePath(std::string_view escapedPath);

// Handler serving the files of a source. With a prefix ("/cache"), the
// prefix is removed from the request path first.
class FileServer final : public router::Handler {
public:
    FileServer(std::shared_ptr<const FileSource> source, std::string stripPrefix = {},
               const MimeTypes* types = nullptr);
    void ServeHTTP(router::ResponseWriter& w, router::Request& r) override;

private:
    std::shared_ptr<const FileSource> source_;
    std::string prefix_;
    const MimeTypes* types_;
};

}  // namespace vcjuke
