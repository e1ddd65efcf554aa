// The engine's one checksum: the register of the reflected CRC-32 (polynomial 0xEDB88320,
// initial 0xFFFFFFFF) without the final inversion, i.e. the complement of zlib's crc32.
// Thread-safe; the table is built once on first use.
#pragma once

#include <cstdint>

namespace hwpatch {

uint32_t ComputeCrc(const uint8_t* data, uint64_t length);

}  // namespace hwpatch
