/*
 * Converts bytes to and from standard Base64 and hexadecimal, and compares byte sequences in
 * constant time. Both decoders judge the form of the text themselves and give nullopt for bad
 * input, while OpenSSL does the Base64 arithmetic. No function keeps state, so calls need no
 * order.
 */
#include "api/token_encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>

namespace vcjuke {
namespace {

// '=' is deliberately absent, so padding inside the text is refused by the loop in
// DecodeBase64Std.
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

std::string EncodeBase64Std(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    // EVP_EncodeBlock takes an int length; tokens are tiny, but refuse
    // rather than truncate anything that would not fit.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3)) {
        // The limit is 1610612733 bytes; their encoding of 2147483644 characters still fits the
        // int that EVP_EncodeBlock returns.
        return {};
    }
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // appends. Four bytes need 4 * 2 + 1 = 9; the resize to the 8 written drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string EncodeBase64Std(std::string_view bytes) {
    return EncodeBase64Std(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> DecodeBase64Std(std::string_view text) {
    if (text.empty()) return std::vector<std::uint8_t>{};
    if (text.size() % 4 != 0 ||
        text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    // EVP_DecodeBlock skips surrounding blanks and treats '=' loosely, so the
    // form is checked here first and the library only does the arithmetic.
    std::size_t padding = 0;
    // The text has at least four characters here, so size() - 2 is in range. "QQ==" gives 2 and
    // "QUI=" gives 1; in "Q===" the first '=' stays within the loop and is refused.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!IsBase64AlphabetChar(text[i])) return std::nullopt;
    }
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int written =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    // The library counts padding as zero bytes: "QQ==" yields 3 bytes, and the resize below
    // removes 2, leaving "A".
    if (written < 0 || static_cast<std::size_t>(written) != out.size()) return std::nullopt;
    out.resize(out.size() - padding);
    return out;
}

std::string EncodeHexLower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> DecodeHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        // Checked before the shift, because -1 would otherwise blend into a wrong byte. "7f" gives
        // 7 << 4 | 15 = 127.
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

bool ConstantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // The lengths are public (a digest has a fixed size); only the contents
    // must not leak through timing.
    if (a.size() != b.size()) return false;
    // Keeps the possibly null data pointers of empty spans out of CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vcjuke
