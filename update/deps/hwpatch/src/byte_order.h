// Little-endian and big-endian reads and writes of unaligned fixed-width values.
#pragma once

#include <cstdint>
#include <cstring>

namespace hwpatch {

inline uint16_t ReadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t ReadU32(const uint8_t* p) {
    // Each byte is widened before shifting, since p[3] << 24 as a signed int could overflow.
    // Working bytewise also makes the result independent of alignment and host byte order.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t ReadU64(const uint8_t* p) {
    return uint64_t{ReadU32(p)} | (uint64_t{ReadU32(p + 4)} << 32);
}
inline uint32_t ReadU32BigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Lowest byte first: 0x11223344 is stored as 44 33 22 11.
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace hwpatch
