// The HWDIFF10 byte diff: control triples (x, y, z) that add x difference bytes to old data,
// copy y extra bytes and seek z in the old data.
//
//   ["HWDIFF10" + Varint CRC(new)]   header form only
//   method byte (0 raw, 1 three LZMA2 sections, 2 one LZMA2 section around a raw body)
//   Varint N (new length), body
//
// ApplyDiff never trusts the diff: every length is checked against what remains, in 64 bits.
// Neither call throws; failures log the format's ERROR lines and return false.
#pragma once

#include <cstdint>

#include "hwpatch/streams.h"

namespace hwpatch {

constexpr char DIFF_MAGIC[8] = {'H', 'W', 'D', 'I', 'F', 'F', '1', '0'};

// Applies the diff at `diff` to old's remaining bytes (old does not move), writing the new bytes
// to `out` (which should start empty). The diff cursor ends right behind the diff. On false,
// out's content is unspecified.
bool ApplyDiff(const InputCursor& old, InputCursor& diff, OutputBuffer& out, bool withHeader);

// ApplyDiff (header-less) with old data that is front's remaining bytes followed by back's,
// read where they lie: the same result as joining them first, without the joined copy.
// With releaseConsumed the diff lies in an OutputBuffer that is not read again: the pages of
// its bytes are returned to the system as they are consumed (see DiscardPages), so that the
// diff shrinks while the result grows.
bool ApplyDiffToJoined(const InputCursor& front, const InputCursor& back, InputCursor& diff,
                       OutputBuffer& out, bool releaseConsumed = false);

// What a diff of new length N can use, which is what ApplyDiff lets its LZMA2 sections unpack
// to (a larger section is refused before it is decoded):
//  - the triples: N + 1 of them are enough for any N new bytes (a triple that yields none only
//    seeks, which the next one can do; CreateDiff emits its triples at increasing positions
//    0..N of the new bytes), each three Varint32 of at most 5 bytes: 15 * (N + 1) bytes;
//  - the difference and the extra block: at most N bytes together (each of their bytes becomes
//    a new byte);
//  - a method-2 body: the three block lengths (5 bytes each at most) and the three blocks.
// Triples or block bytes past the N-th new byte are never read, so refusing them loses
// nothing a diff needs.
uint64_t MaxDiffControlLength(uint32_t newLength);
uint64_t MaxDiffRawBodyLength(uint32_t newLength);
// The most bytes a whole diff of the given method and new length can usefully take, header
// form and LZMA2 sections as CreateDiff writes them included. Lets an enclosing format bound a
// stream that holds a diff once it has read the diff's method byte and new length.
uint64_t MaxDiffLength(uint8_t method, uint32_t newLength);

// Appends a diff from old's remaining bytes to newData's remaining bytes; both cursors end at
// their ends. The output for method 0 is fully determined by the inputs.
bool CreateDiff(InputCursor& old, InputCursor& newData, OutputBuffer& out, bool withHeader,
                int method);

}  // namespace hwpatch
