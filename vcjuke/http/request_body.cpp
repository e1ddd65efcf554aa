/*
 * Takes a request body in chunks and either keeps it in a string or writes it to a temporary file,
 * giving up once a byte limit is passed. Both ways first turn away a declared length over the
 * limit, then count what really arrives, since a length may not be declared. A read of 0 bytes
 * ends the body. Failures come back as an empty optional with a BodyError in ec.
 */
#include "http/request_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

namespace vcjuke {

namespace {

class BodyErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "request body"; }
    std::string message(int e) const override {
        switch (static_cast<BodyError>(e)) {
            case BodyError::TooLarge:
                return "request body too large";
            case BodyError::Read:
                return "request body could not be read";
            case BodyError::File:
                return "request body could not be stored";
        }
        // Reached for a value outside the enum, since an error_code can carry any int.
        return "unknown";
    }
};

// Error codes compare equal only when they refer to the same category object, so there must be
// just one.
const BodyErrorCategory kCategory;

// write may take fewer bytes than asked: of 100 bytes with 60 written, data moves on by 60 and n
// falls to 40 for the next round.
bool WriteAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

// Assigning a BodyError to an error_code calls this, as the header registers the enum for that
// conversion.
std::error_code make_error_code(BodyError e) {
    return {static_cast<int>(e), kCategory};
}

std::optional<std::string> ReadBodyToString(router::Request& r, std::uint64_t maxBytes,
                                            std::error_code& ec) {
    // With both limits equal, nothing that passes the size check is cut off.
    return ReadBodyPrefix(r, maxBytes, maxBytes, ec);
}

std::optional<std::string> ReadBodyPrefix(router::Request& r, std::uint64_t keepBytes,
                                          std::uint64_t maxBytes, std::error_code& ec) {
    ec.clear();
    if (auto len = r.ContentLength(); len && *len > maxBytes) {
        ec = BodyError::TooLarge;
        return std::nullopt;
    }
    std::string out;
    std::uint64_t total = 0;
    char buf[16384];
    for (;;) {
        std::error_code readError;
        const std::size_t n = r.ReadBody(std::span<char>(buf, sizeof buf), readError);
        if (readError) {
            ec = BodyError::Read;
            return std::nullopt;
        }
        if (n == 0) return out;
        total += n;
        if (total > maxBytes) {
            ec = BodyError::TooLarge;
            return std::nullopt;
        }
        // With keepBytes 20000 and two reads of 16384, the first is kept whole and the second adds
        // 3616; later reads only count towards total.
        if (out.size() < keepBytes) {
            out.append(
                buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, keepBytes - out.size())));
        }
    }
}

std::optional<std::filesystem::path> SaveBodyToTempFile(router::Request& r,
                                                        const std::filesystem::path& dir,
                                                        std::uint64_t maxBytes,
                                                        std::error_code& ec) {
    ec.clear();
    if (auto len = r.ContentLength(); len && *len > maxBytes) {
        ec = BodyError::TooLarge;
        return std::nullopt;
    }
    // mkostemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated copy.
    std::string templ = (dir / "upload-XXXXXX").string();
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        ec = BodyError::File;
        return std::nullopt;
    }
    const std::filesystem::path path(name.data());
    // Removal errors go to a separate code so that ec reports the first cause.
    auto fail = [&](BodyError e) -> std::optional<std::filesystem::path> {
        ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        ec = e;
        return std::nullopt;
    };

    std::vector<char> buf(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        std::error_code readError;
        const std::size_t n = r.ReadBody(std::span<char>(buf.data(), buf.size()), readError);
        if (readError) return fail(BodyError::Read);
        if (n == 0) break;
        total += n;
        // Checked before writing, so the file never grows past maxBytes.
        if (total > maxBytes) return fail(BodyError::TooLarge);
        if (!WriteAll(fd, buf.data(), n)) return fail(BodyError::File);
    }
    // A write error may show only at close. This does not go through fail, which would close fd a
    // second time and could hit a descriptor opened since by another thread.
    if (::close(fd) != 0) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        ec = BodyError::File;
        return std::nullopt;
    }
    return path;
}

}  // namespace vcjuke
