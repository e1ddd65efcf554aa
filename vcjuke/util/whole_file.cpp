/*
 * Reads a regular file in chunks of up to 64 KiB into a string, giving up once the total would
 * pass the caller's limit.
 */
#include "util/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vcjuke {

std::optional<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // An empty file yields an empty string, not nullopt.
        text.emplace();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // The limit counts bytes actually read, not st_size, so a file that grows meanwhile
            // stays bounded. Exactly max_bytes still passes.
            if (n < 0 || text->size() + static_cast<size_t>(n) > max_bytes) {
                text.reset();
                break;
            }
            if (n == 0) break;
            text->append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace vcjuke
