// Reads artist and title out of the stream title that radio sources carry
// ("StreamTitle='Artist - Title';..." as sent in ICY metadata).
#pragma once

#include <optional>
#include <string>

namespace vcjuke {

struct StreamTitle {
    std::string artist;  // may be empty (no " - " in the title)
    std::string title;   // may be empty
};

// The first StreamTitle='...' in `text`; the artist is everything before the
// last " - " inside the quotes. Backslash escapes are kept as they are.
// Nothing when `text` holds no such part. Thread-safe; the pattern is compiled
// once. Safe for any input length (no recursion on the input).
std::optional<StreamTitle> MatchStreamTitle(const std::string& text);

}  // namespace vcjuke
