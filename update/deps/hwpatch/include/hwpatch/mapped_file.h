// Read-only file mappings for the engine's inputs and the one-step writer for its outputs.
#pragma once

#include <cstdint>

namespace hwpatch {

enum MapAdvice : int { MAP_ADVICE_NORMAL = 0, MAP_ADVICE_SEQUENTIAL = 1, MAP_ADVICE_RANDOM = 2 };

// Owns a read-only descriptor (opened close-on-exec; -1 when none) and a shared read-only view.
// Failures are reported through isMapped() and the boolean results; only at() throws.
class MappedInputFile {
public:
    MappedInputFile() = default;
    // Opens `path` and maps [0, length); length 0 means to the end of the file.
    MappedInputFile(const char* path, uint64_t length = 0, int advice = MAP_ADVICE_NORMAL);
    ~MappedInputFile();
    MappedInputFile(const MappedInputFile&) = delete;
    MappedInputFile& operator=(const MappedInputFile&) = delete;

    // False when a view is already mapped; otherwise true exactly when a view was mapped.
    bool open(const char* path, uint64_t length = 0, int advice = MAP_ADVICE_NORMAL);
    // Replaces the view with [offset, offset+length) (length 0: to the end, longer: cut).
    bool map(uint64_t offset, uint64_t length = 0);
    void close();
    // Drops the view's pages from this process's resident memory; the next access reads them
    // again (from the page cache or the file). The view and its bytes stay as they were.
    void releasePages() const;

    bool isMapped() const { return view_ != nullptr; }
    const uint8_t* data() const { return view_; }
    uint64_t size() const { return mappedLength_; }
    uint64_t fileSize() const { return fileSize_; }
    bool hasDescriptor() const { return fd_ >= 0; }

    // Throws std::invalid_argument("No view mapped") or std::out_of_range("View is not large
    // enough").
    uint8_t at(uint64_t index) const;
    uint8_t operator[](uint64_t index) const { return view_[index]; }

private:
    void openFile(const char* path, uint64_t length, int advice);

    uint64_t fileSize_ = 0;
    int advice_ = MAP_ADVICE_NORMAL;
    uint64_t mappedLength_ = 0;
    int fd_ = -1;
    const uint8_t* view_ = nullptr;
};

long pageSize();

// Outcome of writing a whole file: `created` is false when the file could not be created,
// `written` equals the requested size only when every byte reached the file and it closed
// cleanly, and `error` is the errno of the step that failed (0 when none did).
struct WriteResult {
    bool created = false;
    uint64_t written = 0;
    int error = 0;
    bool complete(uint64_t expected) const { return created && written == expected; }
};

// Writes n bytes as the whole content of `path`. The bytes go to a new file beside it that
// replaces `path` only once complete, so a failed write (a full disk, say) leaves any earlier
// file at `path` untouched and writing over a file that is still mapped is safe. An existing
// file's permission bits are kept.
WriteResult WriteWholeFile(const char* path, const uint8_t* data, uint64_t n);

}  // namespace hwpatch
