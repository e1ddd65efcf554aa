/*
 * Lower-cases UTF-8 text one code point at a time. LowerCase decodes a sequence, maps it and
 * encodes the result again; ASCII is mapped by arithmetic and the rest through a C.UTF-8 locale
 * created on first use. Bytes that do not decode pass through unchanged.
 */
#include "util/text_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace vcjuke {

namespace {

// The C library's Unicode case tables, through a locale object of our own so
// that nothing depends on (or changes) the process locale.
locale_t utf8Locale() {
    // Created once and kept for the life of the process. It is null when the system has no such
    // locale, and LowerCase then leaves non-ASCII letters as they are.
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return locale;
}

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when the
// bytes there are not a valid, shortest-form sequence.
size_t decodeOne(std::string_view s, size_t i, char32_t& out) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b0 = byte(i);
    size_t len;
    char32_t cp;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by the length. The bytes C0 AF decode
    // to 0x2F, which is below 0x80 and so refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

void encodeOne(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string LowerCase(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    locale_t locale = utf8Locale();
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp;
        size_t len = decodeOne(utf8, i, cp);
        if (len == 0) {
            // Only one byte is skipped, so a valid sequence starting right after it is still
            // recognised.
            out += utf8[i++];
            continue;
        }
        if (cp < 0x80) {
            out += (cp >= 'A' && cp <= 'Z') ? static_cast<char>(cp + 32) : static_cast<char>(cp);
        } else {
            char32_t lower = cp;
            // For example C3 89 decodes to U+00C9, maps to U+00E9 and is written back as C3 A9.
            // The result may need a different number of bytes than the input.
            if (locale) lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
            encodeOne(lower, out);
        }
        i += len;
    }
    return out;
}

}  // namespace vcjuke
