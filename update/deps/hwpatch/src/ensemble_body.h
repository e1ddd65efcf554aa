// What the body of an ensemble patch can use, judged from its front before the rest of its
// LZMA2 section is decoded. The body is a stream group whose header states every stream's
// length, and every stream begins with what bounds it:
//
//  - stream 0, the element list, begins with the element count e. It holds e kinds and 2e
//    parameters, Varint32 of at most 5 bytes each: at most 5 + 15e bytes. Elements are
//    disjoint and each must be disassembled, which an empty one cannot: e is at most the old
//    file's length.
//  - streams 1 to 3 are byte diffs and begin with their method and new length N: at most
//    MaxDiffLength(method, N) bytes. The corrected parameters are a group of e nested groups
//    that hold no bytes (each element is read with its parameters all consumed): at most
//    60 + 55e bytes (magic, count and ten lengths; per element a count and ten lengths). With
//    no elements the corrected elements are such an empty group too: at most 60 bytes.
//  - streams beyond the fourth are never read: they must be empty.
//
// The final correction's N is the new file's length, which nothing else states: a patch may
// describe a large new file, and then its body may be as large as that file's diff.
#pragma once

#include <cstdint>

#include "hwpatch/streams.h"

namespace hwpatch {

// Decodes the body's LZMA2 section at `patch` as far as needed to judge it, and then whole to
// check it: its first min(frontLength, U) bytes are appended to `front` (empty on entry) and
// `unpackedSize` gets U. The decoding goes only as far as the stream heads lie, with a
// dictionary no larger than that, until the streams are judged; only then with the section's
// own. PATCH_OK (`patch` then stands behind the section), PATCH_STREAM_ERROR (the section
// failed, with the decoder's line) or PATCH_BAD_HEADER (no stream group of four streams or more,
// or a stream longer than it can use).
int CheckBody(InputCursor& patch, uint64_t oldLength, uint64_t frontLength, OutputBuffer& front,
              uint32_t& unpackedSize);

}  // namespace hwpatch
