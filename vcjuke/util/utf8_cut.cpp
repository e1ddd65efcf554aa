#include "util/utf8_cut.h"

namespace vcjuke {

namespace {

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the sequence a lead byte starts; 1 for anything else.
std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

}  // namespace

std::string CutUtf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // The bytes from the last lead byte up to the cut are continuation
    // bytes (at most three belong to one character): when the sequence that
    // lead byte starts runs past the cut, the cut moves back to the lead.
    std::size_t lead = max_bytes;
    for (int back = 0; back < 3 && lead > 0 && IsContinuation(text[lead]); ++back) --lead;
    std::size_t cut = max_bytes;
    if (lead < max_bytes &&
        lead + SequenceLength(static_cast<unsigned char>(text[lead])) > max_bytes)
        cut = lead;
    return std::string(text.substr(0, cut));
}

std::size_t Utf8PrefixBytes(std::string_view text, std::size_t max_chars) {
    std::size_t at = 0;
    for (std::size_t chars = 0; chars < max_chars && at < text.size(); ++chars) {
        const std::size_t length = SequenceLength(static_cast<unsigned char>(text[at]));
        std::size_t next = at + 1;
        while (next < text.size() && next < at + length &&
               IsContinuation(static_cast<unsigned char>(text[next])))
            ++next;
        at = next - at == length ? next : at + 1;
    }
    return at;
}

}  // namespace vcjuke
