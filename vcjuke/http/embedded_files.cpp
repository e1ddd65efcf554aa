/*
 * Serves files from compressed arrays in memory through the same interface as files on disk. Open
 * looks the path up, unpacks the whole file with Gunzip and hands the result to a MemoryFile,
 * which owns that copy and the read position. Each Open unpacks anew, so open files share nothing.
 */
#include "http/embedded_files.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace vcjuke {

namespace {

std::optional<std::string> Gunzip(const unsigned char* data, std::size_t size) {
    z_stream zs{};
    // Adding 16 to the 15 window bits makes zlib expect a gzip header and trailer.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    // Truncated input ends the loop with Z_BUF_ERROR, so anything but Z_STREAM_END below counts as
    // damaged.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

class MemoryFile final : public OpenFile {
public:
    explicit MemoryFile(std::string data) : data_(std::move(data)) {}
    std::optional<std::uint64_t> Size() const override { return data_.size(); }
    std::size_t Read(std::span<char> buf, std::error_code& ec) override {
        ec.clear();
        // pos_ never exceeds the data size, so the subtraction cannot wrap; at the end n is 0
        // without an error.
        const std::size_t n = std::min(buf.size(), data_.size() - pos_);
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<OpenFile> EmbeddedFileSource::Open(std::string_view path,
                                                   std::error_code& ec) const {
    ec.clear();
    for (const EmbeddedFile& f : files_) {
        // The match is exact, and an entry without data is passed over as if absent.
        if (f.path != path || !f.gzipped) continue;
        auto data = Gunzip(f.gzipped, f.gzippedSize);
        if (!data) {
            ec = std::make_error_code(std::errc::io_error);
            return nullptr;
        }
        return std::make_unique<MemoryFile>(std::move(*data));
    }
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return nullptr;
}

}  // namespace vcjuke
