// Ensemble patches whose LZMA2 sections declare far more unpacked bytes than the patch can use,
// in a few hundred bytes: the inputs that show an applier refusing a section by its declared
// size instead of decoding it. For tests and benchmarks; never linked into the updater.
//
// Every section holds real LZMA2 data of the declared size (zeros): one encoded run of 2 MiB,
// repeated (each repeat starts with a dictionary reset, so the chunk stream stays valid), which
// the patch's own body section then compresses to almost nothing.
#pragma once

#include <cstdint>

#include "hwpatch/streams.h"

namespace hwpatch::tool {

// Appends a section that declares and holds `size` zero bytes, with the property byte
// `property` (40 asks for the largest dictionary).
bool WriteZeroSection(uint64_t size, uint8_t property, OutputBuffer& out);

// A patch for `old` with no elements whose parameter correction is a method-1 diff of new
// length 0 holding three sections of `sectionSize` zero bytes each (property 40).
bool WriteOversizedSectionsPatch(const uint8_t* old, uint64_t oldLength, uint64_t sectionSize,
                                 OutputBuffer& patch);

// A patch for `old` with no elements and empty corrections whose body declares `bodySize`
// bytes: the final correction (new length 0) is followed by zeros up to that size. Its target
// CRC is that of the empty file it makes, so only its size is wrong with it.
bool WriteOversizedBodyPatch(const uint8_t* old, uint64_t oldLength, uint64_t bodySize,
                             OutputBuffer& patch);

}  // namespace hwpatch::tool
