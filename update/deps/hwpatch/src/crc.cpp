/*
 * Computes a reflected CRC-32 eight bytes at a time from lookup tables built on first use. The
 * register starts at all ones and is returned without a final inversion, so empty input gives
 * 0xFFFFFFFF.
 */
#include "hwpatch/crc.h"

#include <cstring>

namespace hwpatch {
namespace {

// Slicing-by-8: table[k][b] is the register update for byte b followed by k zero bytes.
struct CrcTables {
    uint32_t table[8][256];

    CrcTables() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t r = b;
            for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
            table[0][b] = r;
        }
        // This needs its own loop: each step looks up an arbitrary entry of row 0, which must be
        // complete by then.
        for (uint32_t b = 0; b < 256; ++b)
            for (int k = 1; k < 8; ++k)
                table[k][b] = (table[k - 1][b] >> 8) ^ table[0][table[k - 1][b] & 0xFF];
    }
};

const CrcTables& crcTables() {
    static const CrcTables tables;  // one-time, thread-safe initialisation
    return tables;
}

}  // namespace

uint32_t ComputeCrc(const uint8_t* data, uint64_t length) {
    const auto& t = crcTables().table;
    uint32_t crc = 0xFFFFFFFFu;
    while (length >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, data, 4);
        std::memcpy(&hi, data + 4, 4);
        lo ^= crc;  // little-endian host (x86-64)
        // The first byte uses t[7] because seven more bytes follow it in this block; the last uses
        // t[0].
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        data += 8;
        length -= 8;
    }
    while (length--) crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
    return crc;
}

}  // namespace hwpatch
