// Unicode normalisation, case folding, character classes and confusable
// skeletons of UTF-8 text, for comparing texts that people type or see as
// "the same" (account names). The Unicode data comes from Qt Core and ICU,
// so no character tables live here.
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
    // A character that shows as nothing (Default_Ignorable_Code_Point) or
    // as an empty cell without being white space (U+2800 BRAILLE PATTERN
    // BLANK, the Hangul fillers U+115F, U+1160, U+3164, U+FFA0).
    bool invisible = false;
};
TextTraits TraitsOf(std::string_view utf8);

// The confusable skeleton of UTS #39 of `utf8` with its invisible characters
// (TextTraits::invisible) left out: texts that people may take for each
// other ("admin" with a Cyrillic "а", "ınci" and "inci") have the same
// skeleton. A key for comparisons, not a text to show; text that is not
// valid UTF-8 is its own skeleton.
std::string ConfusableSkeleton(std::string_view utf8);

}  // namespace vcjuke
