/*
 * Produces the low-level JSON text for strings, floating-point numbers, Base64 data and ready-made
 * JSON, appended to a buffer the caller owns. AppendString and AppendCompact apply the same
 * escapes for <, >, & and the two Unicode line separators, so encoded strings and a marshaler's
 * own JSON come out alike. AppendString and ReplaceInvalidUtf8 share one UTF-8 check and handle
 * broken input one byte at a time. AppendFloat and AppendCompact report failure before they append
 * anything.
 */
#include "jsonex/text.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "util/encodings.h"

namespace jsonex {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid.
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && at(k) >= lo && at(k) <= hi;
    };
    const unsigned b = at(i);
    if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
    // The narrowed second byte refuses overlong forms after E0 and F0, surrogates (U+D800 to
    // U+DFFF) after ED, and values above U+10FFFF after F4.
    if (b == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
        return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (b == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (b == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (b == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    // ASCII bytes end up here too, so callers must deal with values below 0x80 before calling.
    return 0;
}

// Matches U+2028 (E2 80 A8) and U+2029 (E2 80 A9) in their UTF-8 form.
bool IsLineOrParagraphSeparator(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' &&
           (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

// Records the first syntax error of a parse; accepts every value.
struct SyntaxCheck : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        error = Error{Error::Kind::Syntax, ex.what(), position};
        return false;
    }
    std::optional<Error> error;
};

}  // namespace

// Returns none when the text is already valid, so the caller can keep using its own string without
// a copy.
std::optional<std::string> ReplaceInvalidUtf8(std::string_view s) {
    std::size_t i = 0;
    auto skipValid = [&] {
        while (i < s.size()) {
            if (static_cast<unsigned char>(s[i]) < 0x80) {
                ++i;
            } else if (const std::size_t n = Utf8SequenceLength(s, i)) {
                i += n;
            } else {
                break;
            }
        }
    };
    skipValid();
    if (i == s.size()) return std::nullopt;
    std::string out(s.substr(0, i));
    out.reserve(s.size() + 16);
    while (i < s.size()) {
        // One mark stands for one bad byte: "a", FF, FE, "b" becomes "a", two marks, "b". The text
        // can grow, since each mark takes three bytes.
        out += "\xEF\xBF\xBD";  // U+FFFD
        const std::size_t start = ++i;
        skipValid();
        out.append(s.substr(start, i - start));
    }
    return out;
}

void AppendString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t start = 0;  // bytes are copied in runs between escapes
    std::size_t i = 0;
    auto flush = [&] { out.append(s.data() + start, i - start); };
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
                ++i;
                continue;
            }
            // The pending run has to go out before i moves past the special byte, or that byte
            // would be copied raw as well.
            flush();
            switch (b) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
            }
            start = ++i;
            continue;
        }
        const std::size_t n = Utf8SequenceLength(s, i);
        if (n == 0) {
            flush();
            // Written as a six-character escape, whereas ReplaceInvalidUtf8 inserts the raw bytes
            // of the same character.
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (IsLineOrParagraphSeparator(s, i)) {
            flush();
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 3;
            start = i;
            continue;
        }
        i += n;
    }
    flush();
    out += '"';
}

bool AppendFloat(std::string& out, double v, int bits) {
    if (std::isnan(v) || std::isinf(v)) return false;
    char buf[64];
    std::to_chars_result r;
    // The shortest digits depend on the type: 0.1f gives 1e-01 as a float, but
    // 1.0000000149011612e-01 once widened to double.
    if (bits == 32) {
        r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                          std::chars_format::scientific);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    }
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    // sci is "[-]d[.ddd]e(+|-)XX"
    const std::size_t e = sci.find('e');
    std::string_view mant = sci.substr(0, e);
    int exp = 0;
    // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    // Plain notation covers exponents -4 to 5: 100000 is written in full, while 1000000 stays
    // 1e+06 and 0.00001 stays 1e-05.
    if (exp < -4 || exp > 5) {
        out.append(sci);
        return true;
    }
    bool negative = false;
    if (!mant.empty() && mant.front() == '-') {
        negative = true;
        mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant) {
        if (c != '.') digits += c;
    }
    if (negative) out += '-';
    if (exp >= 0) {
        // For 123.45, sci is 1.2345e+02, so digits is 12345 and intLen 3, which puts the point
        // after 123. For 100000, the single digit 1 is padded with five zeros.
        const std::size_t intLen = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= intLen) {
            out += digits;
            out.append(intLen - digits.size(), '0');
        } else {
            out.append(digits, 0, intLen);
            out += '.';
            out.append(digits, intLen, std::string::npos);
        }
    } else {
        out += "0.";
        // For 0.0015 the exponent is -3, so two zeros go between the point and the digits 15.
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return true;
}

void AppendBase64String(std::string& out, std::span<const std::uint8_t> bytes) {
    // Base64 characters need no JSON escaping, so they go straight between the quotes.
    out += '"';
    vcjuke::AppendBase64(out, bytes);
    out += '"';
}

std::optional<Error> AppendCompact(std::string& out, std::string_view text) {
    SyntaxCheck check;
    // The last argument makes the parser refuse anything after the first value. The loop below
    // relies on this check and does no validation of its own.
    nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, true);
    if (check.error) return check.error;

    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Valid JSON has these characters only inside strings, so the escape needs no inString
        // test.
        if (c == '<' || c == '>' || c == '&') {
            out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
            escaped = false;
            continue;
        }
        if (IsLineOrParagraphSeparator(text, i)) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // The loop's own increment steps over the third byte.
            i += 2;
            continue;
        }
        if (inString) {
            // After a backslash the next character is copied without being interpreted, so \" does
            // not close the string, and the second backslash of a pair does not start a new
            // escape.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            out += c;
            continue;
        }
        // Only blanks between tokens are dropped: { "a b" : 1 } becomes {"a b":1}.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        out += c;
    }
    return std::nullopt;
}

}  // namespace jsonex
