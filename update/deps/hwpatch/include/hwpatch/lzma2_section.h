// LZMA2 section: [1 byte dictionary property][Varint32 unpacked size U][raw LZMA2 chunks
// through the end marker]. The compressed length is not stored; the decoder stops right
// behind the end marker and leaves whatever follows to the enclosing format.
//
// A section's U is the one figure that decides what decoding it costs: U bytes of output and a
// dictionary of up to U bytes (never more, whatever the property byte asks for). Callers that
// know how much of a section their format can use pass it as `limit`; a larger U is refused
// before anything is allocated or decoded.
//
// Failures return false with one ERROR line; nothing throws.
#pragma once

#include <cstdint>
#include <memory>

#include "hwpatch/streams.h"

namespace hwpatch {

constexpr uint64_t NO_SECTION_LIMIT = ~0ull;

// Appends exactly U unpacked bytes to `out` and moves `in` behind the section. U above `limit`
// fails with "LZMA2 unpack size above its limit". On failure the cursor does not move and
// out's length is unchanged.
bool DecodeLzma2Section(InputCursor& in, OutputBuffer& out, uint64_t limit = NO_SECTION_LIMIT);

// The same checks and moves, but only the first `keep` of the U unpacked bytes are appended to
// `out`; the rest is decoded and dropped. `unpackedSize` gets U. Checks a whole section while
// holding only its front.
bool DecodeLzma2SectionFront(InputCursor& in, uint64_t keep, OutputBuffer& out,
                             uint32_t& unpackedSize);

// One section decoded piece by piece, in order, for callers that judge the unpacked bytes
// before they decide to decode the rest. Logs as DecodeLzma2Section; after a failure the
// reader is of no further use. Holds the decoder's state (its dictionary's pages fill with what
// was decoded, up to min(U, the property's size) or the given limit); one thread at a time.
class Lzma2SectionReader {
public:
    Lzma2SectionReader();
    ~Lzma2SectionReader();
    Lzma2SectionReader(const Lzma2SectionReader&) = delete;
    Lzma2SectionReader& operator=(const Lzma2SectionReader&) = delete;

    // Reads the property byte and U at `in` (which does not move) and readies the decoder. With
    // a `dictionaryLimit` below the section's own dictionary (min(U, the property's size)) the
    // decoder gets only that much: enough for the first dictionaryLimit bytes, which cannot
    // reach back further, but data past them may then fail. See reach().
    bool open(const InputCursor& in, uint64_t limit = NO_SECTION_LIMIT,
              uint64_t dictionaryLimit = NO_SECTION_LIMIT);
    uint32_t unpackedSize() const { return unpackedSize_; }
    // How many first bytes decode as with the section's own dictionary: U, unless open() was
    // given a smaller dictionary.
    uint64_t reach() const { return reach_; }
    // Unpacked bytes delivered so far (appended or dropped).
    uint64_t position() const { return position_; }
    // Writes the next n unpacked bytes to `destination`; n must not pass U.
    bool read(uint8_t* destination, uint64_t n);
    // Appends the next n unpacked bytes to `out` ("unable to allocate sink space" when it
    // cannot take them); n must not pass U.
    bool append(OutputBuffer& out, uint64_t n);
    // Decodes the next n unpacked bytes and drops them; n must not pass U.
    bool drop(uint64_t n);
    // Decodes and drops the rest, checks that the data ends with exactly U bytes, and moves
    // `in` (the cursor given to open) behind the section.
    bool finish(InputCursor& in);

private:
    struct Decoder;

    // One decoder call into the current output window: false (after failDecode) on a decoder
    // error or a call that made no progress, and, with `outputIsExcess`, when the call filled
    // the window (the data goes on past U). Sets the decoder's `ended` at the end marker.
    bool step(bool outputIsExcess);

    std::unique_ptr<Decoder> decoder_;
    InputCursor data_;
    uint32_t unpackedSize_ = 0;
    uint64_t position_ = 0;
    uint64_t reach_ = 0;
};

// Compresses in's remaining bytes (level 9) into one section appended to `out`; `in` ends at
// its end.
bool EncodeLzma2Section(InputCursor& in, OutputBuffer& out);
bool EncodeLzma2Section(const uint8_t* data, uint64_t length, OutputBuffer& out);

// Largest section EncodeLzma2Section writes for n input bytes (with a margin): the property
// byte, the size, chunks that are never larger than stored ones plus their headers (liblzma
// stores a chunk when compressing it does not pay; every chunk but the last holds at least
// 32 KiB), and the end marker.
uint64_t MaxLzma2SectionLength(uint64_t n);

// Dictionary size that a property byte (0..40) stands for.
uint32_t Lzma2DictionarySize(uint8_t property);

}  // namespace hwpatch
