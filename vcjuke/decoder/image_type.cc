#include "decoder/image_type.h"

namespace decoder {

std::string ImageExtension(std::span<const uint8_t> b) {
    // Every JPEG starts with FF D8 FF whatever segment comes next (JFIF, Exif, ...).
    if (b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "jpg";
    if (b.size() > 2 && b[0] == 'B' && b[1] == 'M') return "bmp";
    if (b.size() > 4 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "png";
    return "";
}

}  // namespace decoder
