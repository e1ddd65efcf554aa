/*
 * Table test that a picture's file extension follows from its leading bytes, and is empty for GIF,
 * truncated or empty input.
 */
#include "decoder/image_type.h"

#include <gtest/gtest.h>

#include <vector>

namespace decoder {
namespace {

TEST(ImageExtension, ByFirstBytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* extension;
    };
    // The first three rows differ in their fourth byte, so matching only FF D8 FF E0 would fail
    // two of them.
    const Case cases[] = {
        {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, "jpg"},  // JFIF
        {{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10}, "jpg"},  // Exif
        {{0xFF, 0xD8, 0xFF, 0xDB, 0x00}, "jpg"},        // bare quantisation table
        {{0xFF, 0xD8, 0xFF}, ""},                       // too short to be a picture
        {{'B', 'M', 0x36, 0x00}, "bmp"},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A}, "png"},
        {{'G', 'I', 'F', '8', '9', 'a'}, ""},
        {{}, ""},
    };
    // EXPECT_EQ is not fatal: rows after a mismatch still run.
    for (const Case& c : cases) EXPECT_EQ(ImageExtension(c.bytes), c.extension);
}

}  // namespace
}  // namespace decoder
