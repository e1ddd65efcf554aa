/*
 * Byte streams in memory, from which the formats are read and to which they are written.
 * InputCursor walks borrowed memory with bounds checks, and a read that fails leaves it where it
 * was; OutputBuffer owns a growing malloc block and, once an allocation fails, loses its bytes and
 * refuses further writes. The group classes carry numbered streams: magic, count and lengths as
 * varints, then the streams back to back. A group can also be nested in another, its lengths in
 * host stream 0 and each stream's bytes in the host stream of the same number, so reader and
 * writer must visit them in the same order.
 */
#include "hwpatch/streams.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "hwpatch/mapped_file.h"
#include "wirescribe/log.h"

namespace hwpatch {

namespace {
constexpr uint64_t kMinBlock = 256;
constexpr uint64_t kMaxU64 = ~0ull;
}  // namespace

// ---- InputCursor ----

void InputCursor::init(const OutputBuffer& buffer) {
    // The cursor borrows the buffer's block: a write that grows the buffer, or its release, leaves
    // the cursor dangling.
    begin_ = current_ = buffer.data();
    end_ = buffer.data() ? buffer.data() + buffer.length() : nullptr;
}

bool InputCursor::read(void* destination, uint64_t n) {
    if (n > remaining()) return false;
    // An empty cursor may hold null, and memcpy on null is undefined even for zero bytes.
    if (n) std::memcpy(destination, current_, n);
    current_ += n;
    return true;
}

// Takes seven bits from each byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The
// position and out change only once the whole number has been read.
bool InputCursor::readVarint32(uint32_t& out) {
    const uint64_t available = remaining();
    uint32_t value = 0;
    for (uint64_t k = 0; k < 5; ++k) {
        if (k >= available) return false;
        const uint8_t b = current_[k];
        if (k == 4) {
            // A fifth byte that asks for a sixth cannot belong to a 32-bit value. Its low four
            // bits become bits 28 to 31; the shift drops the others.
            if (b & 0x80) return false;
            value |= static_cast<uint32_t>(b) << 28;
        } else {
            value |= static_cast<uint32_t>(b & 0x7F) << (7 * k);
            if (!(b & 0x80)) {
                current_ += k + 1;
                out = value;
                return true;
            }
        }
    }
    current_ += 5;
    out = value;
    return true;
}

bool InputCursor::readVarint32Signed(int32_t& out) {
    uint32_t u = 0;
    if (!readVarint32(u)) return false;
    out = zigzagDecode(u);
    return true;
}

bool InputCursor::peekRange(uint64_t offset, uint64_t length, InputCursor& out) const {
    const uint64_t available = remaining();
    // Subtracting from available, after offset is known to fit, avoids the overflow that offset +
    // length could have.
    if (offset > available || length > available - offset) return false;
    out.begin_ = out.current_ = current_ + offset;
    out.end_ = out.begin_ + length;
    return true;
}

bool InputCursor::takeRange(uint64_t length, InputCursor& out) {
    if (!peekRange(0, length, out)) return false;
    current_ += length;
    return true;
}

bool InputCursor::skip(uint64_t n) {
    if (n > remaining()) return false;
    current_ += n;
    return true;
}

// ---- OutputBuffer ----

OutputBuffer::~OutputBuffer() {
    std::free(data_);
}

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      failed_(std::exchange(other.failed_, false)) {}

// The source is left empty and usable, and its failed state moves along with the block, so a
// failed buffer cannot turn into a good one by being moved.
OutputBuffer& OutputBuffer::operator=(OutputBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        failed_ = std::exchange(other.failed_, false);
    }
    return *this;
}

// Drops what was written, so data() is null and the length 0 afterwards. release() does not clear
// the failed state.
void OutputBuffer::fail() {
    std::free(data_);
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
    failed_ = true;
}

bool OutputBuffer::allocate(uint64_t newCapacity) {
    if (newCapacity < kMinBlock) newCapacity = kMinBlock;
    if (newCapacity > SIZE_MAX) {
        fail();
        return false;
    }
    // realloc leaves the old block alone when it fails, so data_ is still valid for fail() to
    // free.
    void* block = std::realloc(data_, static_cast<size_t>(newCapacity));
    if (!block) {
        fail();
        return false;
    }
    data_ = static_cast<uint8_t*>(block);
    capacity_ = newCapacity;
    // data_ already holds the new block here, so fail() frees that one and not the block realloc
    // has replaced.
    if (capacity_ == BUFFER_FAILED) {
        fail();
        return false;
    }
    return true;
}

// Doubles the capacity until the bytes fit: with 200 of 256 bytes used, writing 400 needs 600 and
// allocates 1024. The source must not lie in this buffer's own block, because growing can move it.
bool OutputBuffer::write(const void* bytes, uint64_t n) {
    if (failed_ || n > kMaxU64 - length_) return false;
    if (n == 0) return true;
    if (capacity_ - length_ < n) {
        const uint64_t need = length_ + n;
        uint64_t grown = capacity_ ? capacity_ : kMinBlock;
        while (grown < need) grown = grown > kMaxU64 / 2 ? kMaxU64 : grown * 2;
        if (grown > capacity_ && !allocate(grown)) return false;
    }
    std::memcpy(data_ + length_, bytes, n);
    length_ += n;
    return true;
}

// Grows to exactly the bytes needed (256 at least), without doubling. The caller may then fill the
// space behind the length itself and count it in with commit().
bool OutputBuffer::reserve(uint64_t n) {
    if (failed_ || n > kMaxU64 - length_) return false;
    const uint64_t need = length_ + n;
    if (capacity_ < need) return allocate(need);
    return true;
}

bool OutputBuffer::commit(uint64_t n) {
    if (failed_ || n > capacity_ - length_) return false;
    length_ += n;
    return true;
}

bool OutputBuffer::writeVarint32(uint32_t value) {
    // Five groups of seven bits cover 35 bits, enough for any 32-bit value.
    uint8_t scratch[5];
    size_t n = 0;
    while (value >= 128) {
        scratch[n++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    scratch[n++] = static_cast<uint8_t>(value);
    return write(scratch, n);
}

bool OutputBuffer::writeVarint32Signed(int32_t value) {
    return writeVarint32(zigzagEncode(value));
}

bool OutputBuffer::writeSizeVarint32(uint64_t size) {
    const uint64_t value = size;
    const uint32_t narrowed_value = static_cast<uint32_t>(size);
    WIRESCRIBE_ASSERT(value == narrowed_value);
    // Refuses a size above 32 bits even where the assert lets execution go on; the narrowed number
    // would otherwise be written as if it were the size.
    if (value != narrowed_value) return false;
    return writeVarint32(narrowed_value);
}

bool OutputBuffer::append(OutputBuffer& other) {
    // A failed buffer has length 0 and would otherwise pass as an empty one, hiding the loss. The
    // other buffer is emptied only after its bytes have been copied.
    if (other.failed_ || !write(other.data_, other.length_)) return false;
    other.release();
    return true;
}

void OutputBuffer::release() {
    if (!data_) return;
    std::free(data_);
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

void DiscardPages(const uint8_t* begin, uint64_t length) {
    const uintptr_t page = static_cast<uintptr_t>(pageSize());
    // Rounds the start up and the end down, so that pages shared with neighbouring data stay. With
    // 4096-byte pages, 0x2000 bytes from 0x1100 give 0x2000 to 0x3000: one page. The masks need a
    // page size that is a power of two.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + length) & ~(page - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// ---- InputStreamGroup ----

bool InputStreamGroup::init(const uint8_t* data, uint64_t length) {
    uint32_t complete = 0;
    return initFront(data, length, length, complete);
}

// Reads a group of which only the first available bytes of length are at hand; complete counts the
// leading streams that lie wholly inside them.
bool InputStreamGroup::initFront(const uint8_t* data, uint64_t available, uint64_t length,
                                 uint32_t& complete) {
    complete = 0;
    if (available > length) return false;
    InputCursor header(data, available);
    uint32_t magic = 0;
    if (!header.readVarint32(magic) || magic != STREAM_GROUP_MAGIC) return false;
    uint32_t count = 0;
    if (!header.readVarint32(count) || count > MAX_GROUP_STREAMS) return false;
    count_ = count;
    uint32_t lengths[MAX_GROUP_STREAMS];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!header.readVarint32(lengths[i])) return false;
        total += lengths[i];
    }
    // The lengths must fill the group exactly, counting the bytes not yet at hand. With 30 of 50
    // bytes available and 22 left behind the header, they must add up to 42; lengths 20 and 22
    // then give one complete stream. The 64-bit total keeps the sum from wrapping.
    if (total != header.remaining() + (length - available)) return false;
    // Streams that are not complete read as empty instead of keeping ranges from an earlier init.
    for (uint32_t i = 0; i < count; ++i) streams_[i] = InputCursor();
    for (; complete < count && header.takeRange(lengths[complete], streams_[complete]);
         ++complete) {
    }
    return true;
}

bool InputStreamGroup::readNested(InputStreamGroup& out) {
    InputCursor* host0 = stream(0);
    if (!host0) return false;
    uint32_t n = 0;
    if (!host0->readVarint32(n) || n > MAX_GROUP_STREAMS) return false;
    // All lengths are read before any range is taken, because the bytes of nested stream 0 follow
    // them in the same host stream. The count of out is not set here, and its streams from n on
    // keep what they had.
    uint32_t lengths[MAX_GROUP_STREAMS];
    for (uint32_t i = 0; i < n; ++i)
        if (!host0->readVarint32(lengths[i])) return false;
    for (uint32_t i = 0; i < n; ++i) {
        InputCursor* host = stream(i);
        if (!host || !host->takeRange(lengths[i], out.streams_[i])) return false;
    }
    return true;
}

bool InputStreamGroup::allConsumed() const {
    for (uint32_t i = 0; i < count_; ++i)
        if (!streams_[i].atEnd()) return false;
    return true;
}

// ---- OutputStreamGroup ----

bool OutputStreamGroup::setCount(uint32_t n) {
    if (n > MAX_GROUP_STREAMS) return false;
    count_ = n;
    return true;
}

bool OutputStreamGroup::writeHeader(OutputBuffer& out) const {
    // Checked before writeSizeVarint32 is called, so an oversized stream makes this return false
    // without reaching the assert there.
    for (uint32_t i = 0; i < count_; ++i)
        if (streams_[i].length() > 0xFFFFFFFFull) return false;
    OutputBuffer scratch;
    bool ok = scratch.writeVarint32(STREAM_GROUP_MAGIC) && scratch.writeSizeVarint32(count_);
    for (uint32_t i = 0; ok && i < count_; ++i)
        ok = scratch.writeSizeVarint32(streams_[i].length());
    return ok && out.write(scratch.data(), scratch.length());
}

bool OutputStreamGroup::serialize(OutputBuffer& out) {
    OutputBuffer header;
    if (!writeHeader(header)) return false;
    uint64_t total = header.length();
    for (uint32_t i = 0; i < count_; ++i) total += streams_[i].length();
    // Reserving header and streams together spares the appends from moving the block. Each append
    // empties its stream, so a group can be serialized once.
    if (!out.reserve(total) || !out.write(header.data(), header.length())) return false;
    for (uint32_t i = 0; i < count_; ++i)
        if (!out.append(streams_[i])) return false;
    return true;
}

bool OutputStreamGroup::writeNested(OutputStreamGroup& nested) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < MAX_GROUP_STREAMS; ++i) {
        if (nested.streams_[i].length() > 0xFFFFFFFFull) return false;
        // n ends at the last stream that has bytes, and empty ones before it still count: lengths
        // 5, 0, 7, 0 give n = 3 and store 3, 5, 0, 7.
        if (nested.streams_[i].length() != 0) n = i + 1;
    }
    OutputBuffer* host0 = stream(0);
    // Checked before anything is written: the host needs a stream for every nested one up to n -
    // 1.
    if (!host0 || (n > 0 && !stream(n - 1))) return false;
    if (!host0->writeVarint32(n)) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (!host0->writeVarint32(static_cast<uint32_t>(nested.streams_[i].length()))) return false;
    for (uint32_t i = 0; i < n; ++i) {
        if (!streams_[i].write(nested.streams_[i].data(), nested.streams_[i].length()))
            return false;
        nested.streams_[i].release();
    }
    return true;
}

}  // namespace hwpatch
