// Test-side writer of ensemble patches (the engine itself only reads them). It builds every
// part with the engine's own pieces, exactly as the reader rebuilds them: the predicted
// parameters, the transformed elements of the old file (trimmed, encoded, stored, nested into
// a group of ten streams), the reassembly buffer, and header-less method-0 byte diffs.
//
// Not thread-safe per call object; separate calls share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hwpatch/streams.h"

namespace hwpatch::tool {

// Ways to spoil a patch before its body is compressed, for negative tests and fuzz seeds.
enum class Spoil {
    NONE,
    BAD_MAGIC,
    BAD_VERSION,
    BAD_SOURCE_CRC,
    BAD_TARGET_CRC,
    KIND_EIGHT,  // the first element's kind becomes 8 (or one element of kind 8 is added)
    STREAM0_TRAILING_BYTE,  // one byte behind the element list
    REGION_OUT_OF_BOUNDS,   // the first element's region ends one byte past the old file
    THREE_STREAMS,          // the body group has three streams
    PARAMETERS_NOT_EMPTY,   // the corrected parameters of the first element hold a byte
    EXTRA_ELEMENT_BYTES,    // the corrected element group has a byte left over
    CORRUPT_PROGRAM,        // the first corrected program's ops stream loses its last byte
    TWO_PE_TABLES,          // the first corrected program has two PE relocation table ops
    NOT_EXECUTABLE,         // one element covering the whole old file, whatever it holds
    BAD_PARAMETER_DIFF,     // the parameter correction is not a byte diff
};

struct EnsembleOptions {
    bool findElements = true;   // false: a zero-element patch (a plain diff in ensemble form)
    bool alignLabels = true;    // renumber the new programs' labels after the old ones
    bool storedChunks = false;  // the body as uncompressed LZMA2 chunks
    bool pickSmallest = true;   // also try unaligned labels and no elements; keep the smallest
    Spoil spoil = Spoil::NONE;
};

struct EnsembleElement {
    uint64_t oldOffset = 0, oldLength = 0;
    uint64_t newOffset = 0, newLength = 0;
    uint32_t kind = 0;
};

struct EnsembleReport {
    std::vector<EnsembleElement> elements;
    uint64_t reassemblyLength = 0;
};

// Appends a whole patch from `oldData` to `newData`. Returns false with `error` set when a
// step fails.
bool WriteEnsemblePatch(const uint8_t* oldData, uint64_t oldLength, const uint8_t* newData,
                        uint64_t newLength, const EnsembleOptions& options, OutputBuffer& patch,
                        EnsembleReport* report, std::string& error);

// The same on files; the patch is written whole.
bool WriteEnsemblePatchFile(const char* oldPath, const char* newPath, const char* patchPath,
                            const EnsembleOptions& options, EnsembleReport* report,
                            std::string& error);

// An LZMA2 section made of uncompressed chunks only.
bool WriteStoredLzma2Section(const uint8_t* data, uint64_t length, OutputBuffer& out);

}  // namespace hwpatch::tool
