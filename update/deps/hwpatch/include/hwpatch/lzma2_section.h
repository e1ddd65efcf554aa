// LZMA2 section: [1 byte dictionary property][Varint32 unpacked size U][raw LZMA2 chunks
// through the end marker]. The compressed length is not stored; the decoder stops right
// behind the end marker and leaves whatever follows to the enclosing format.
//
// Failures return false with one ERROR line; nothing throws.
#pragma once

#include <cstdint>

#include "hwpatch/streams.h"

namespace hwpatch {

// Appends exactly U unpacked bytes to `out` and moves `in` behind the section. On failure the
// cursor does not move and out's length is unchanged.
bool DecodeLzma2Section(InputCursor& in, OutputBuffer& out);

// The same checks and moves, but only the first `keep` of the U unpacked bytes are appended to
// `out`; the rest is decoded and dropped. `unpackedSize` gets U. Checks a whole section while
// holding only its front.
bool DecodeLzma2SectionFront(InputCursor& in, uint64_t keep, OutputBuffer& out,
                             uint32_t& unpackedSize);

// Compresses in's remaining bytes (level 9) into one section appended to `out`; `in` ends at
// its end.
bool EncodeLzma2Section(InputCursor& in, OutputBuffer& out);
bool EncodeLzma2Section(const uint8_t* data, uint64_t length, OutputBuffer& out);

// Dictionary size that a property byte (0..40) stands for.
uint32_t Lzma2DictionarySize(uint8_t property);

}  // namespace hwpatch
