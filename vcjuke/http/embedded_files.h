// A read-only file set built into the program: each file stored
// gzip-compressed and served decompressed. Directories are not files here
// (they answer 404 like everything missing).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "http/file_server.h"

namespace vcjuke {

struct EmbeddedFile {
    std::string_view path;  // absolute, clean: "/js/base.js"
    const unsigned char* gzipped;
    std::size_t gzippedSize;
};

class EmbeddedFileSource final : public FileSource {
public:
    explicit EmbeddedFileSource(std::span<const EmbeddedFile> files) : files_(files) {}
    using FileSource::Open;
    std::unique_ptr<OpenFile> Open(std::string_view path, std::error_code& ec) const override;

private:
    std::span<const EmbeddedFile> files_;
};

}  // namespace vcjuke
