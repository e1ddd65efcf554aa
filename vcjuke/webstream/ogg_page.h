// Ogg pages of the live web stream (RFC 3533 layout, Ogg Opus mapping of
// RFC 7845): every page carries exactly one whole packet of one logical
// stream with a fixed serial number. Pure functions; nothing here locks,
// allocates beyond the returned page, or throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vcjuke::webstream {

// The serial number of every page of every instance's stream.
inline constexpr std::uint32_t kStreamSerialNumber = 761542304;
// Header type flag of the first page of a logical stream.
inline constexpr std::uint8_t kBeginningOfStream = 2;
// Samples per channel in one 60 ms Opus packet at 48 kHz: the granule step.
inline constexpr std::uint64_t kSamplesPerPacket = 2880;
// A page holds at most 255 lacing values: one packet of up to this length.
inline constexpr std::size_t kMaxPacketBytes = 255 * 255 - 1;

// The Ogg CRC-32: polynomial 0x04C11DB7, initial value 0, bits not
// reflected, no final inversion.
std::uint32_t OggCrc32(std::span<const std::uint8_t> bytes);

// One page holding `packet` whole, with its checksum. Nothing when the
// packet is longer than kMaxPacketBytes.
std::optional<std::string> BuildOggPage(std::uint8_t headerType, std::uint64_t granulePosition,
                                        std::uint32_t sequenceNumber,
                                        std::span<const std::uint8_t> packet);

// The identification header: version 1, 2 channels, pre-skip 3840, input
// rate 48000, gain 0, mapping family 0 (19 bytes).
std::span<const std::uint8_t> OpusHeadPacket();
// The comment header: vendor "Melodrift WebStream", no comments (35 bytes).
std::span<const std::uint8_t> OpusTagsPacket();

}  // namespace vcjuke::webstream
