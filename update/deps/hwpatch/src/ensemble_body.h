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

#include "hwpatch/lzma2_section.h"
#include "hwpatch/streams.h"

namespace hwpatch {

// `reader` has delivered exactly the body's first bytes, `front` (which holds at least the
// group's header). Reads on only as far as the stream heads lie, so a body that claims more than
// its streams can use is refused after at most that much decoding. PATCH_OK, PATCH_BAD_HEADER
// (a stream longer than it can use, or no group header in the front) or PATCH_STREAM_ERROR
// (the section failed on the way, with the decoder's line).
int CheckBodyStreams(Lzma2SectionReader& reader, const OutputBuffer& front, uint64_t oldLength);

}  // namespace hwpatch
