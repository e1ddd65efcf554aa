// Unicode normalisation, case folding and character classes of UTF-8 text,
// for comparing texts that people type as "the same" (account names). The
// Unicode data comes from Qt Core, so no character tables live here.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vcjuke {

// The NFKC form of `utf8` ("ｆｏｏ" and "ﬀ" become "foo" and "ff"), or nullopt
// when `utf8` is not valid UTF-8. A byte-order mark is kept as a character.
std::optional<std::string> NfkcNormalized(std::string_view utf8);

// Valid UTF-8 text with every character case-folded (Unicode simple case
// folding), for comparisons only: the result is no text to show.
std::string CaseFolded(std::string_view utf8);

// Facts about valid UTF-8 text, counted in code points.
struct TextTraits {
    std::size_t codePoints = 0;
    bool controlOrFormat = false;  // a character of class Cc or Cf
    bool outerWhiteSpace = false;  // white space at the start or the end
};
TextTraits TraitsOf(std::string_view utf8);

}  // namespace vcjuke
