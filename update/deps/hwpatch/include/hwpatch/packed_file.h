// Packed files: one file compressed with LZMA2 behind a header with its CRC.
//
//   Varint PACKED_MAGIC, Varint CRC(file), Varint directive, LZMA2 section; bytes after the
//   section are ignored.
//   Directive 1 (plain): the section unpacks to the file.
//   Directive 2 (executable): the section unpacks to a stream group of 2..10 streams, one
//   stored encoded program per element and a header-less byte diff from their reassembled bytes
//   to the file.
//
// Nothing throws. Each failure logs one ERROR line; the output file is written only after the
// whole result checked out, and an existing output is left untouched on failure.
#pragma once

#include <cstdint>

#include "hwpatch/executable_kind.h"
#include "hwpatch/mapped_file.h"
#include "hwpatch/streams.h"

namespace hwpatch {

constexpr uint32_t PACKED_MAGIC = 132781929;
constexpr uint32_t PACKED_PLAIN = 1;
constexpr uint32_t PACKED_EXECUTABLE = 2;

// When writeError is given, it gets the errno of a failed write of outPath, and 0 otherwise.
bool UnpackPackedFile(const char* packedPath, const char* outPath, int* writeError = nullptr);
bool CreatePackedFile(const char* inPath, const char* outPath, bool preprocessExecutables);

// In-memory forms of the two: `packed` holds a whole packed file; `result` gets the file.
bool UnpackPackedBytes(const InputCursor& packed, OutputBuffer& result);
bool CreatePackedBytes(const uint8_t* data, uint64_t length, bool preprocessExecutables,
                       OutputBuffer& packed);

bool WritePackedHeader(OutputBuffer& out, uint32_t crc);
bool WritePlainPacked(const uint8_t* data, uint64_t length, OutputBuffer& out, uint32_t crc);
inline bool WritePlainPacked(const MappedInputFile& input, OutputBuffer& out, uint32_t crc) {
    return WritePlainPacked(input.data(), input.size(), out, crc);
}

}  // namespace hwpatch
