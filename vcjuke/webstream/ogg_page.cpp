/*
 * Builds Ogg pages that each hold one whole packet, and supplies the two fixed Opus header
 * packets. BuildOggPage sizes a zeroed string for header, lacing values and packet, fills it in,
 * and writes the checksum last. The checksum table is computed at compile time.
 */
#include "webstream/ogg_page.h"

#include <array>

namespace vcjuke::webstream {

namespace {

constexpr std::size_t kHeaderBytes = 27;
constexpr std::size_t kChecksumOffset = 22;

// Entry i is the remainder of shifting byte i through the polynomial, top bit first; entry 1 is
// 0x04C11DB7 itself.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        }
        table[i] = r;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Overwrites in place, so out must already reach offset + bytes. The value 2880 in 8 bytes becomes
// 40 0B and six zeros.
void PutLittleEndian(std::string& out, std::size_t offset, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

constexpr std::array<std::uint8_t, 19> kOpusHead = {
    'O',  'p',  'u',  's',  'H', 'e', 'a', 'd',
    1,                       // version
    2,                       // channels
    0x00, 0x0F,              // pre-skip 3840
    0x80, 0xBB, 0x00, 0x00,  // input sample rate 48000
    0x00, 0x00,              // output gain
    0,                       // channel mapping family
};

constexpr std::array<std::uint8_t, 35> kOpusTags = {
    'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 19,  0,   0,   0,  // vendor string length
    'M', 'e', 'l', 'o', 'd', 'r', 'i', 'f', 't', ' ', 'W', 'e',
    'b', 'S', 't', 'r', 'e', 'a', 'm', 0,   0,   0,   0,  // comment count
};

}  // namespace

std::uint32_t OggCrc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0;
    for (std::uint8_t byte : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xFF];
    return crc;
}

std::optional<std::string> BuildOggPage(std::uint8_t headerType, std::uint64_t granulePosition,
                                        std::uint32_t sequenceNumber,
                                        std::span<const std::uint8_t> packet) {
    if (packet.size() > kMaxPacketBytes) return std::nullopt;
    // A lacing value below 255 ends the packet, so a multiple of 255 needs a final 0: 510 bytes
    // give 255, 255, 0 and 600 give 255, 255, 90. The longest packet, 65024 bytes, uses all 255
    // values.
    const std::size_t segments = packet.size() / 255 + 1;
    std::string page(kHeaderBytes + segments + packet.size(), '\0');
    page.replace(0, 4, "OggS");
    page[4] = 0;  // version
    page[5] = static_cast<char>(headerType);
    PutLittleEndian(page, 6, granulePosition, 8);
    PutLittleEndian(page, 14, kStreamSerialNumber, 4);
    PutLittleEndian(page, 18, sequenceNumber, 4);
    page[26] = static_cast<char>(segments);
    for (std::size_t i = 0; i + 1 < segments; ++i) page[kHeaderBytes + i] = static_cast<char>(255);
    page[kHeaderBytes + segments - 1] = static_cast<char>(packet.size() % 255);
    std::copy(packet.begin(), packet.end(), page.begin() + kHeaderBytes + segments);
    // The checksum field must still be zero while the page is summed, and changing any other byte
    // afterwards would invalidate the result.
    const std::uint32_t crc =
        OggCrc32(std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()));
    PutLittleEndian(page, kChecksumOffset, crc, 4);
    return page;
}

std::span<const std::uint8_t> OpusHeadPacket() {
    return kOpusHead;
}

std::span<const std::uint8_t> OpusTagsPacket() {
    return kOpusTags;
}

}  // namespace vcjuke::webstream
