/*
 * Converts bytes to and from Base64 and hexadecimal, writes URL percent-escapes and compares byte
 * strings. Base64 goes through OpenSSL in blocks made of whole groups, so the pieces join without
 * padding between them; hexadecimal and escapes are worked out digit by digit. The decoders return
 * nullopt on malformed text, not the part decoded so far.
 */
#include "util/encodings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace vcjuke {
namespace {

// Multiples of 3 and 4 bytes, well inside an int.
constexpr std::size_t kEncodeBlock = 3 * (1 << 20);
constexpr std::size_t kDecodeBlock = 4 * (1 << 20);

bool IsBase64AlphabetChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    // Each started group of 3 bytes gives 4 characters: 4 bytes need 4 * ((4 + 2) / 3) = 8. The
    // extra 1 holds the null that EVP_EncodeBlock writes after its output; a following block
    // overwrites it and the last resize cuts it off.
    out.resize(start + 4 * ((bytes.size() + 2) / 3) + 1);
    std::size_t written = 0;
    for (std::size_t pos = 0; pos < bytes.size(); pos += kEncodeBlock) {
        const std::size_t n = std::min(kEncodeBlock, bytes.size() - pos);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start + written),
                            bytes.data() + pos, static_cast<int>(n)));
    }
    out.resize(start + written);
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    AppendBase64(out, bytes);
    return out;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock skips surrounding blanks and treats '=' loosely, so the
    // form is checked here first and the library only does the arithmetic.
    std::size_t padding = 0;
    // A non-empty text has at least 4 characters here, so size() - 2 is in range. "QQ==" gives 2
    // and "QUI=" gives 1; a third '=' is left to fail the alphabet check.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding),
                     IsBase64AlphabetChar)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    for (std::size_t pos = 0; pos < text.size(); pos += kDecodeBlock) {
        const std::size_t n = std::min(kDecodeBlock, text.size() - pos);
        const int got = EVP_DecodeBlock(out.data() + pos / 4 * 3,
                                        reinterpret_cast<const unsigned char*>(text.data() + pos),
                                        static_cast<int>(n));
        if (got < 0 || static_cast<std::size_t>(got) != n / 4 * 3) return std::nullopt;
    }
    // EVP_DecodeBlock turns padding into zero bytes: "QQ==" yields 3 bytes, of which the last 2
    // are cut here.
    out.resize(out.size() - padding);
    return out;
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        // Both digits are tested before they are combined, as -1 marks a non-hex character; "4f"
        // gives 4 << 4 | 15 = 79.
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

bool ConstantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // The lengths are public (a digest has a fixed size); only the contents
    // must not leak through timing.
    if (a.size() != b.size()) return false;
    // An empty span may hold a null pointer, which must not reach CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsUrlUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

void AppendPercentEscape(std::string& out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += '%';
    // `c` is unsigned, so the shift stays within 0 to 15 for bytes above 0x7F too: 0xC3 becomes
    // "%C3".
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
}

}  // namespace vcjuke
