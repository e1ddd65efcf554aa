// Byte cursors, growable output buffers, Varint32 coding and stream groups: the pieces every
// patch-engine format is built from.
//
// Nothing here throws or allocates through operator new. A cursor read that fails returns
// false and leaves the cursor where it was. A buffer whose allocation failed enters a failed
// state in which every later write, reserve or append fails. Cursors and input groups never
// own bytes: the buffer they point into must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwpatch {

constexpr uint32_t STREAM_GROUP_MAGIC = 20090218;
constexpr uint32_t MAX_GROUP_STREAMS = 10;
// The capacity value the format's reservation rule refuses (kept for compatibility: a
// reservation that would leave exactly this capacity fails).
constexpr uint64_t BUFFER_FAILED = 0xFFFFFFFFull;

class OutputBuffer;

// A read position in a byte range [begin, end). A default cursor is empty.
class InputCursor {
public:
    InputCursor() = default;
    InputCursor(const uint8_t* data, uint64_t size)
        : begin_(data), end_(data + size), current_(data) {}

    // Points the cursor at the bytes an output buffer holds now.
    void init(const OutputBuffer& buffer);

    const uint8_t* begin() const { return begin_; }
    const uint8_t* end() const { return end_; }
    const uint8_t* current() const { return current_; }
    uint64_t remaining() const { return static_cast<uint64_t>(end_ - current_); }
    uint64_t size() const { return static_cast<uint64_t>(end_ - begin_); }
    bool atEnd() const { return current_ == end_; }

    bool read(void* destination, uint64_t n);
    bool readByte(uint8_t& out) { return read(&out, 1); }
    // Accepts 1 to 5 bytes, also non-minimal forms; the fifth byte's top bit must be clear and
    // only its low four bits reach the value.
    bool readVarint32(uint32_t& out);
    bool readVarint32Signed(int32_t& out);
    // out = [current+offset, current+offset+length); this cursor does not move.
    bool peekRange(uint64_t offset, uint64_t length, InputCursor& out) const;
    // out = the next length bytes; this cursor moves past them.
    bool takeRange(uint64_t length, InputCursor& out);
    bool skip(uint64_t n);

private:
    const uint8_t* begin_ = nullptr;
    const uint8_t* end_ = nullptr;
    const uint8_t* current_ = nullptr;
};

// An owned, growable byte block. Grows by doubling from 256 bytes; reserve() makes room in one
// exact step.
class OutputBuffer {
public:
    OutputBuffer() = default;
    ~OutputBuffer();
    OutputBuffer(OutputBuffer&& other) noexcept;
    OutputBuffer& operator=(OutputBuffer&& other) noexcept;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint64_t length() const { return length_; }
    uint64_t capacity() const { return capacity_; }
    bool failed() const { return failed_; }

    bool write(const void* bytes, uint64_t n);
    bool reserve(uint64_t n);
    bool writeByte(uint8_t b) { return write(&b, 1); }
    bool writeVarint32(uint32_t value);
    bool writeVarint32Signed(int32_t value);
    // A size above 4294967295 is an internal error: a fatal assertion.
    bool writeSizeVarint32(uint64_t size);
    // Appends other's bytes; on success other is released.
    bool append(OutputBuffer& other);
    // Frees the block; a failed buffer stays failed.
    void release();
    // Marks bytes written directly behind length() (after reserve()) as part of the buffer.
    bool commit(uint64_t n);

private:
    bool allocate(uint64_t newCapacity);
    void fail();

    uint8_t* data_ = nullptr;
    uint64_t length_ = 0;
    uint64_t capacity_ = 0;
    bool failed_ = false;
};

// Returns the whole pages inside [begin, begin + length) to the system, for bytes of an
// OutputBuffer's block that will not be read again: the block stays owned and allocated, but
// those bytes read as zero afterwards. Lets a large buffer shrink behind a reader.
void DiscardPages(const uint8_t* begin, uint64_t length);

// Zigzag coding of signed values: 0, -1, 1, -2, ... become 0, 1, 2, 3, ...
inline uint32_t zigzagEncode(int32_t v) {
    return v >= 0 ? static_cast<uint32_t>(v) << 1 : ~(static_cast<uint32_t>(v) << 1);
}
inline int32_t zigzagDecode(uint32_t u) {
    return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u)));
}

// Up to ten cursors over the streams of a serialized group.
class InputStreamGroup {
public:
    InputStreamGroup() = default;

    // Parses a serialized group; the sum of the stream lengths must equal exactly the bytes
    // after the header.
    bool init(const uint8_t* data, uint64_t length);
    bool init(const InputCursor& cursor) { return init(cursor.current(), cursor.remaining()); }
    // The same checks for a serialized group of `length` bytes of which only the first
    // `available` are at hand. `complete` gets how many leading streams lie wholly inside them;
    // only those have cursors, the others are empty.
    bool initFront(const uint8_t* data, uint64_t available, uint64_t length, uint32_t& complete);

    uint32_t count() const { return count_; }
    InputCursor* stream(uint32_t i) { return i < count_ ? &streams_[i] : nullptr; }

    // Reads one nested group whose count and lengths stand in stream 0. `out` keeps its count.
    bool readNested(InputStreamGroup& out);
    bool allConsumed() const;

private:
    uint32_t count_ = MAX_GROUP_STREAMS;
    InputCursor streams_[MAX_GROUP_STREAMS];
};

// Up to ten output buffers that serialize into one group.
class OutputStreamGroup {
public:
    OutputStreamGroup() = default;

    bool setCount(uint32_t n);
    uint32_t count() const { return count_; }
    OutputBuffer* stream(uint32_t i) { return i < count_ ? &streams_[i] : nullptr; }

    // Magic, count and the stream lengths. Fails (instead of asserting) when a stream does not
    // fit a 32-bit length, since the streams may have been built from outside input.
    bool writeHeader(OutputBuffer& out) const;
    // The whole group; every stream written is released.
    bool serialize(OutputBuffer& out);
    // Writes `nested` into this group's streams (count and lengths at the end of stream 0) and
    // releases the nested streams.
    bool writeNested(OutputStreamGroup& nested);

private:
    uint32_t count_ = MAX_GROUP_STREAMS;
    OutputBuffer streams_[MAX_GROUP_STREAMS];
};

}  // namespace hwpatch
