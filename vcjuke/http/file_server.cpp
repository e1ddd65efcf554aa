/*
 * Turns a request path into an opened file and streams it as the reply. ServeHTTP removes the
 * prefix, has ConfinedFilePath decode and check the rest, and asks its FileSource for the file.
 * DirectoryFileSource confines the open a second time at the file system level, where symbolic
 * links become visible. The first block is read before the header is sent, because it can still
 * decide the status and the content type.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "http/content_sniff.h"
#include "http/reply.h"
#include "router/path.h"
#include "util/fd.h"

namespace vcjuke {

namespace {

class DiskFile final : public OpenFile {
public:
    DiskFile(Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    std::optional<std::uint64_t> Size() const override { return size_; }
    std::size_t Read(std::span<char> buf, std::error_code& ec) override {
        ec.clear();
        for (;;) {
            // A short count is passed on as it is; callers read until 0.
            const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            ec = std::error_code(errno, std::generic_category());
            return 0;
        }
    }

private:
    Fd fd_;
    std::uint64_t size_;
};

// Opens rel below the directory rootFd without leaving it.
int OpenBeneath(int rootFd, const std::string& rootPath, const std::string& rel) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // RESOLVE_BENEATH makes the kernel refuse any step that leaves rootFd, be it "..", an absolute
    // path or a symbolic link. RESOLVE_NO_MAGICLINKS also refuses the special links found under
    // /proc.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
    // Only ENOSYS leads to the fallback; other failures return -1 with errno intact for the
    // caller.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);

    // Kernels without openat2: resolve the path and check that it stays
    // below the root.
    char resolvedRoot[PATH_MAX];
    char resolved[PATH_MAX];
    if (!::realpath(rootPath.c_str(), resolvedRoot)) return -1;
    const std::string full = rootPath + "/" + rel;
    if (!::realpath(full.c_str(), resolved)) return -1;
    const std::string_view r(resolved), base(resolvedRoot);
    // The separator test matters for siblings: with root "/srv/a", the path "/srv/ab/x" shares the
    // prefix but has "b" where "/" must be. A root of "/" already ends in the separator.
    if (!(r.size() > base.size() && r.starts_with(base) &&
          (base == "/" || r[base.size()] == '/'))) {
        errno = EXDEV;
        return -1;
    }
    return ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

std::unique_ptr<OpenFile> DirectoryFileSource::Open(std::string_view path,
                                                    std::error_code& ec) const {
    ec.clear();
    auto failed = [&](int err) -> std::unique_ptr<OpenFile> {
        ec = std::error_code(err, std::generic_category());
        return nullptr;
    };
    // Leading slashes are removed because openat2 with RESOLVE_BENEATH rejects absolute paths.
    std::string rel(path);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty()) return failed(EISDIR);  // the root itself is a directory

    // O_PATH gives a handle that serves only as the starting point for the lookup.
    Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return failed(errno);
    Fd fd(OpenBeneath(root.get(), root_.string(), rel));
    if (fd.get() < 0) return failed(errno);
    struct stat st {};
    // Checking the open descriptor rather than the path makes type and size belong to the very
    // file that will be read.
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // Reads should block normally; O_NONBLOCK only kept FIFOs from hanging
    // the open.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<DiskFile>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

std::optional<std::string> ConfinedFilePath(std::string_view escapedPath) {
    // Decoding comes before the segment check, so "/a/%2e%2e/b" is refused just like "/a/../b".
    std::optional<std::string> decoded = router::PercentDecode(escapedPath);
    if (!decoded) return std::nullopt;
    // A NUL would end the path early at c_str(): "/a.js%00.png" would open "a.js" under a name
    // ending in ".png".
    if (decoded->find('\0') != std::string::npos) return std::nullopt;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        // Whole segments are compared, so a name such as "a..b" remains allowed.
        if (seg == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return router::CleanPath(*decoded);
}

// A caller's types table is borrowed and must outlive the server; null selects the system table.
FileServer::FileServer(std::shared_ptr<const FileSource> source, std::string stripPrefix,
                       const MimeTypes* types)
    : source_(std::move(source)),
      prefix_(std::move(stripPrefix)),
      types_(types ? types : &MimeTypes::System()) {}

void FileServer::ServeHTTP(router::ResponseWriter& w, router::Request& r) {
    std::string_view path = r.Path();
    if (!prefix_.empty()) {
        if (!path.starts_with(prefix_)) {
            WriteStatusReply(w, 404);
            return;
        }
        path.remove_prefix(prefix_.size());
    }
    std::optional<std::string> clean = ConfinedFilePath(path);
    std::unique_ptr<OpenFile> file = clean ? source_->Open(*clean) : nullptr;
    if (!file) {
        WriteStatusReply(w, 404);
        return;
    }

    char buf[65536];
    std::error_code ec;
    std::size_t n = file->Read(std::span<char>(buf, sizeof buf), ec);
    if (ec) {
        WriteStatusReply(w, 500);
        return;
    }
    // A type set by an outer handler is kept. Otherwise the file name decides, and the bytes only
    // when the name gives nothing.
    if (!w.Header().Has("Content-Type")) {
        std::string type = types_->TypeByFileName(*clean);
        if (type.empty()) type = DetectContentType(std::string_view(buf, n));
        w.Header().Set("Content-Type", type);
    }
    // A Content-Encoding set earlier means the body will change on its way out, so the file size
    // would be the wrong length.
    if (auto size = file->Size(); size && !w.Header().Has("Content-Encoding")) {
        w.Header().Set("Content-Length", std::to_string(*size));
    }
    w.WriteHeader(200);
    // The status is already out here, so a later read error just ends the body, as Read then
    // returns 0. An empty file skips the loop.
    while (n > 0) {
        if (!w.Write(std::string_view(buf, n))) return;
        n = file->Read(std::span<char>(buf, sizeof buf), ec);
    }
}

}  // namespace vcjuke
