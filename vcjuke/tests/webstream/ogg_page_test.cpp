// The Ogg pages of the web stream, byte by byte: header fields, lacing of
// packets around the 255-byte steps, the checksum and the two Opus headers.
#include "webstream/ogg_page.h"

#include <gtest/gtest.h>

#include <vector>

#include "webstream/ogg_opus_checks.h"

namespace vcjuke::webstream {
namespace {

using webstream_test::PageFields;
using webstream_test::ReadPages;

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Expects exactly one page covering every byte. These expectations do not stop the test, so a
// missing or unreadable page comes back as default fields.
PageFields OnlyPage(const std::optional<std::string>& page) {
    EXPECT_TRUE(page);
    if (!page) return {};
    std::size_t consumed = 0;
    auto pages = ReadPages(*page, &consumed);
    EXPECT_TRUE(pages && pages->size() == 1 && consumed == page->size());
    return pages && !pages->empty() ? pages->front() : PageFields{};
}

TEST(OggCrc, IsTheUnreflectedCrcWithoutInversion) {
    EXPECT_EQ(OggCrc32(Bytes("123456789")), 0x89A1897Fu);
    EXPECT_EQ(OggCrc32(Bytes("")), 0u);
    EXPECT_EQ(OggCrc32(Bytes(std::string_view("\0\0\0\0", 4))), 0u);  // initial value 0
}

TEST(OggPage, HeaderFieldsAndChecksum) {
    const std::string packet = "some opus bytes";
    const std::optional<std::string> built =
        BuildOggPage(0, 0x0102030405060708ull, 0xA1B2C3D4u, Bytes(packet));
    const PageFields page = OnlyPage(built);
    EXPECT_EQ(built->substr(0, 4), "OggS");
    EXPECT_EQ(page.version, 0);
    EXPECT_EQ(page.headerType, 0);
    EXPECT_EQ(page.granule, 0x0102030405060708ull);
    // Little-endian on the wire: 761542304 is 0x2D6436A0, so its low byte A0 comes first.
    EXPECT_EQ(built->substr(14, 4), "\xA0\x36\x64\x2D");  // serial 761542304
    EXPECT_EQ(page.sequence, 0xA1B2C3D4u);
    EXPECT_EQ(page.packet, packet);

    // The checksum is taken over the page with its own four bytes, at offset 22, set to zero, so
    // they are cleared before recomputing.
    std::string zeroed = *built;
    zeroed.replace(22, 4, std::string(4, '\0'));
    EXPECT_EQ(page.checksum, OggCrc32(Bytes(zeroed)));
}

TEST(OggPage, OnePacketLacedWholeAtEveryLength) {
    struct Case {
        std::size_t length;
        std::vector<std::uint8_t> lacing;
    };
    // A packet of n bytes takes n / 255 values of 255, then one of n % 255: 600 gives 255, 255,
    // 90. Length 255 needs the closing 0, since a last value of 255 would mean that the packet
    // continues.
    const std::vector<Case> cases = {
        {0, {0}},
        {1, {1}},
        {254, {254}},
        {255, {255, 0}},
        {490, {255, 235}},
        {510, {255, 255, 0}},
        {600, {255, 255, 90}},
    };
    for (const Case& c : cases) {
        const std::string packet(c.length, 'x');
        const PageFields page = OnlyPage(BuildOggPage(0, 0, 5, Bytes(packet)));
        EXPECT_EQ(page.lacing, c.lacing) << c.length;
        EXPECT_EQ(page.packet.size(), c.length);
    }
}

TEST(OggPage, LongestPacketFillsAllLacingValuesAndLongerIsRefused) {
    // 254 values of 255 and a last one of 254 make 65024 bytes.
    const std::string longest(kMaxPacketBytes, 'x');
    const PageFields page = OnlyPage(BuildOggPage(0, 0, 5, Bytes(longest)));
    ASSERT_EQ(page.lacing.size(), 255u);
    EXPECT_EQ(page.lacing.back(), 254);
    EXPECT_EQ(page.packet.size(), kMaxPacketBytes);

    // One more byte would turn the last value into 255 and call for a closing 0, a 256th value
    // that the header's one-byte count cannot hold.
    const std::string tooLong(kMaxPacketBytes + 1, 'x');
    EXPECT_FALSE(BuildOggPage(0, 0, 5, Bytes(tooLong)));
}

TEST(OpusHeaders, IdentificationAndCommentPackets) {
    const std::span<const std::uint8_t> head = OpusHeadPacket();
    const std::vector<std::uint8_t> expectedHead = {
        'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x00, 0x0F, 0x80, 0xBB, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(head.begin(), head.end()), expectedHead);

    const std::span<const std::uint8_t> tags = OpusTagsPacket();
    const std::string text(tags.begin(), tags.end());
    // 8 bytes of magic, 4 of length (0x13 = 19), 19 of text and 4 of zero count make 35. Passing
    // the length keeps the embedded zeros.
    EXPECT_EQ(text, std::string("OpusTags\x13\0\0\0Melodrift WebStream\0\0\0\0", 35));
}

}  // namespace
}  // namespace vcjuke::webstream
