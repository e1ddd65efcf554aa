/*
 * Gives read-only access to a file through a memory mapping, and writes a whole buffer to a path
 * so that the target is replaced in one step. A mapping object holds one descriptor and at most
 * one view; map can move the view while the descriptor stays open, and close releases both.
 * WriteWholeFile fills a temporary file beside the target and renames it over the target only
 * after the write and the close have succeeded.
 */
#include "hwpatch/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace hwpatch {

MappedInputFile::MappedInputFile(const char* path, uint64_t length, int advice) {
    openFile(path, length, advice);
}

MappedInputFile::~MappedInputFile() {
    close();
}

bool MappedInputFile::open(const char* path, uint64_t length, int advice) {
    if (view_) return false;
    // No view does not mean no descriptor: an earlier open of an empty file, for example, leaves
    // one behind, and it would leak without this.
    close();
    openFile(path, length, advice);
    return isMapped();
}

void MappedInputFile::openFile(const char* path, uint64_t length, int advice) {
    advice_ = advice;
    fileSize_ = 0;
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return;
    fileSize_ = static_cast<uint64_t>(st.st_size);
    map(0, length);
}

// A length of 0 means up to the end of the file, and a longer one is cut to fit: in a file of
// 10000 bytes, offset 8192 with length 4096 maps 1808. The offset must be a multiple of the page
// size or mmap refuses it. The old view goes first, so pointers into it become invalid even when
// the call fails.
bool MappedInputFile::map(uint64_t offset, uint64_t length) {
    if (fd_ < 0) return false;
    if (length == 0) length = fileSize_;
    if (view_) {
        ::munmap(const_cast<uint8_t*>(view_), mappedLength_);
        view_ = nullptr;
        mappedLength_ = 0;
    }
    // Tested before the subtraction below, which would otherwise wrap around.
    if (offset > fileSize_) return false;
    if (length > fileSize_ - offset) length = fileSize_ - offset;
    // mmap rejects an empty length, so an empty file ends up open but not mapped.
    if (length == 0 || length > SIZE_MAX) return false;
    void* view = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd_,
                        static_cast<off_t>(offset));
    if (view == MAP_FAILED) return false;
    view_ = static_cast<const uint8_t*>(view);
    mappedLength_ = length;
    const int kernelAdvice = advice_ == MAP_ADVICE_SEQUENTIAL ? MADV_SEQUENTIAL
                             : advice_ == MAP_ADVICE_RANDOM   ? MADV_RANDOM
                                                              : MADV_NORMAL;
    ::madvise(view, static_cast<size_t>(length), kernelAdvice);
    return true;
}

void MappedInputFile::close() {
    fileSize_ = 0;
    if (view_) {
        ::munmap(const_cast<uint8_t*>(view_), mappedLength_);
        view_ = nullptr;
    }
    mappedLength_ = 0;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void MappedInputFile::releasePages() const {
    // The view stays usable: dropped pages are read from the file again at the next access.
    if (view_) ::madvise(const_cast<uint8_t*>(view_), mappedLength_, MADV_DONTNEED);
}

// The index counts from the start of the view, not of the file.
uint8_t MappedInputFile::at(uint64_t index) const {
    if (!view_) throw std::invalid_argument("No view mapped");
    if (index >= mappedLength_) throw std::out_of_range("View is not large enough");
    return view_[index];
}

long pageSize() {
    return ::sysconf(_SC_PAGESIZE);
}

namespace {

// Repeats the call because write may take fewer bytes than asked. On failure errno holds the
// reason and written the bytes that got through.
bool writeAll(int fd, const uint8_t* data, uint64_t n, uint64_t& written) {
    written = 0;
    while (written < n) {
        const uint64_t chunk = std::min<uint64_t>(n - written, 1u << 30);
        const ssize_t r = ::write(fd, data + written, static_cast<size_t>(chunk));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = EIO;  // nothing taken and no reason given: the file would be short
        if (r <= 0) return false;
        written += static_cast<uint64_t>(r);
    }
    return true;
}

// A short hidden name in the target's directory: rename needs the same file system, and a name
// built from the target's own would pass the 255-byte name limit for long targets.
std::string temporaryNameFor(const std::string& path) {
    // The process id keeps processes apart and the counter keeps calls within one apart. Relaxed
    // order is enough because only distinct numbers matter.
    static std::atomic<unsigned> counter{0};
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return directory + ".hwpatch-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
}

}  // namespace

WriteResult WriteWholeFile(const char* path, const uint8_t* data, uint64_t n) {
    WriteResult result;
    const std::string target(path);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryNameFor(target);
        // O_EXCL makes an existing name fail instead of being overwritten; the next attempt then
        // draws a new number. Other errors end the loop at once.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        result.error = errno;
        return result;
    }

    // The rename puts a new file in place of the old one, so the old permission bits have to be
    // copied over. A new target keeps 0666 less the umask.
    struct stat existing;
    if (::stat(path, &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(fd, existing.st_mode & 07777);

    uint64_t written = 0;
    const bool allWritten = writeAll(fd, data, n, written);
    if (!allWritten) result.error = errno != 0 ? errno : EIO;
    // Some file systems report a failed write only at close, so its result counts too, but an
    // earlier error is kept.
    const bool closed = ::close(fd) == 0;
    if (!closed && result.error == 0) result.error = errno;
    if (!allWritten || !closed) {  // a short write: the file existed but is incomplete
        ::unlink(temporary.c_str());
        result.created = true;
        return result;
    }
    // Within one file system the switch is atomic: a reader opening the path gets the old file or
    // the complete new one, and existing mappings of the old file keep its contents.
    if (::rename(temporary.c_str(), path) != 0) {  // the target cannot be replaced
        result.error = errno;
        ::unlink(temporary.c_str());
        return result;
    }
    result.created = true;
    result.written = written;
    return result;
}

}  // namespace hwpatch
