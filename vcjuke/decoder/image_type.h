// Tells the file extension of a cover picture from its first bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace decoder {

// "jpg" for any JPEG (FF D8 FF), "bmp" for "BM", "png" for "\x89PNG";
// empty when the type is not recognised.
std::string ImageExtension(std::span<const uint8_t> bytes);

}  // namespace decoder
