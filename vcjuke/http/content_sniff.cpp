/*
 * Names the media type of a body by comparing its opening bytes with known signatures.
 * DetectContentType cuts the data to the sniffing window and runs a fixed sequence of tests in
 * which the first match wins. HTML, XML and the final text test look past leading blanks, while
 * the other tests count their offsets from the untrimmed start. Exact prefixes, masked patterns
 * and the MP4 box walk have their own helpers, none of which keeps state between calls.
 */
#include "http/content_sniff.h"

#include <array>
#include <cstdint>

namespace vcjuke {

namespace {

bool IsWhitespace(unsigned char b) {
    return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// An HTML tag name (upper-case letters match either case) followed by a
// blank or ">".
bool MatchesHtml(std::string_view data, std::string_view sig) {
    // The extra byte is the terminator read after the loop, so a bare "<B" at the very end of the
    // data does not match.
    if (data.size() < sig.size() + 1) return false;
    for (std::size_t i = 0; i < sig.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        unsigned char db = static_cast<unsigned char>(sig[i]);
        // Clearing bit 0x20 folds lower case to upper: 'h' (0x68) becomes 'H' (0x48). Only letter
        // positions are folded, so the "1" of "<H1" has to match exactly.
        if (db >= 'A' && db <= 'Z') b &= 0xDF;
        if (b != db) return false;
    }
    // The terminator keeps short tags from matching longer names: "<A" does not accept
    // "<ARTICLE>".
    const char next = data[sig.size()];
    return next == ' ' || next == '>';
}

// The mask must be at least as long as the pattern. Only the data is masked, so a position to be
// ignored needs a zero in both the mask and the pattern.
bool MatchesMasked(std::string_view data, std::string_view pat, std::string_view mask) {
    if (data.size() < pat.size()) return false;
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pat[i])) {
            return false;
        }
    }
    return true;
}

bool MatchesMp4(std::string_view data) {
    if (data.size() < 12) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(data.data());
    // The box size is big-endian: 00 00 00 18 gives 24.
    const std::uint32_t boxSize = (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) |
                                  (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]};
    // The whole first box has to lie inside the sniffed data, which also keeps the loop below
    // within bounds.
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each, so a size of 24 checks offsets 8, 16 and 20. Comparing three
    // bytes accepts both "mp41" and "mp42".
    for (std::uint32_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the minor version
        if (data.substr(st, 3) == "mp4") return true;
    }
    return false;
}

bool LooksBinary(std::string_view data) {
    for (unsigned char b : data) {
        // Tab, line feed, form feed, carriage return and ESC (0x1B) are left out because they
        // occur in text. Bytes from 0x20 up pass too, so UTF-8 counts as text.
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
            return true;
        }
    }
    return false;
}

using namespace std::string_view_literals;

struct Exact {
    std::string_view sig;
    const char* type;
};

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

}  // namespace

std::string DetectContentType(std::string_view data) {
    if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
    std::size_t firstNonWs = 0;
    while (firstNonWs < data.size() && IsWhitespace(static_cast<unsigned char>(data[firstNonWs]))) {
        ++firstNonWs;
    }
    const std::string_view trimmed = data.substr(firstNonWs);

    for (std::string_view tag : kHtmlTags) {
        if (MatchesHtml(trimmed, tag)) return "text/html; charset=utf-8";
    }
    if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

    static const Exact kLeading[] = {
        {"%PDF-"sv, "application/pdf"},
        {"%!PS-Adobe-"sv, "application/postscript"},
    };
    for (const auto& e : kLeading) {
        if (data.starts_with(e.sig)) return e.type;
    }

    // Byte order marks.
    if (MatchesMasked(data, "\xFE\xFF"sv, "\xFF\xFF"sv)) return "text/plain; charset=utf-16be";
    if (MatchesMasked(data, "\xFF\xFE"sv, "\xFF\xFF"sv)) return "text/plain; charset=utf-16le";
    if (MatchesMasked(data, "\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv)) return "text/plain; charset=utf-8";

    // The sv suffix keeps the full literal length. As plain C strings the icon signatures would
    // end at their first NUL and, being empty, match everything.
    static const Exact kImages[] = {
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"\x00\x00\x02\x00"sv, "image/x-icon"},
        {"BM"sv, "image/bmp"},
        {"GIF87a"sv, "image/gif"},
        {"GIF89a"sv, "image/gif"},
    };
    for (const auto& e : kImages) {
        if (data.starts_with(e.sig)) return e.type;
    }
    // The zero mask bytes skip the four-byte RIFF size, which differs from file to file.
    if (MatchesMasked(data, "RIFF\x00\x00\x00\x00WEBPVP"sv,
                      "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
        return "image/webp";
    }
    if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
    if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";

    constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
    // The literal is split because "A" is a hex digit and would otherwise be read as part of the
    // preceding \x00 escape.
    if (MatchesMasked(data,
                      "FORM\x00\x00\x00\x00"
                      "AIFF"sv,
                      kRiffMask))
        return "audio/aiff";
    if (data.starts_with("ID3"sv)) return "audio/mpeg";
    if (data.starts_with("OggS\x00"sv)) return "application/ogg";
    if (data.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
    if (MatchesMasked(data,
                      "RIFF\x00\x00\x00\x00"
                      "AVI "sv,
                      kRiffMask))
        return "video/avi";
    if (MatchesMasked(data,
                      "RIFF\x00\x00\x00\x00"
                      "WAVE"sv,
                      kRiffMask))
        return "audio/wave";
    if (MatchesMp4(data)) return "video/mp4";
    if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

    if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
    static const Exact kFontsAndArchives[] = {
        {"\x00\x01\x00\x00"sv, "font/ttf"},
        {"OTTO"sv, "font/otf"},
        {"ttcf"sv, "font/collection"},
        {"wOFF"sv, "font/woff"},
        {"wOF2"sv, "font/woff2"},
        {"\x1F\x8B\x08"sv, "application/x-gzip"},
        {"PK\x03\x04"sv, "application/zip"},
        {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
        {"\x00\x61\x73\x6D"sv, "application/wasm"},
    };
    for (const auto& e : kFontsAndArchives) {
        if (data.starts_with(e.sig)) return e.type;
    }

    // An empty or all-blank body has no binary byte and so comes out as plain text.
    if (!LooksBinary(trimmed)) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace vcjuke
