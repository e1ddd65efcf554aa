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

// Facts about UTF-8 text, counted in code points.
struct TextTraits {
    std::size_t codePoints = 0;
    // A character of class Cc or Cf, other than a joiner where its script
    // needs it: RFC 5892's CONTEXTJ rules allow ZWJ and ZWNJ after a virama
    // (Sinhala "\u0DC1\u0DCA\u200D\u0DBB\u0DD3") and ZWNJ between letters that join
    // (Persian "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627").
    bool controlOrFormat = false;
    bool outerWhiteSpace = false;  // white space at the start or the end
    // A character that shows as nothing (Default_Ignorable_Code_Point, the
    // joiners where they are allowed excepted) or as an empty cell without
    // being white space (U+2800 BRAILLE PATTERN BLANK, the Hangul fillers
    // U+115F, U+1160, U+3164, U+FFA0).
    bool invisible = false;
    // A code point that is no character to show: unassigned (the
    // noncharacters among them), private-use, a surrogate, a line or
    // paragraph separator, or U+FFFD and bytes that are not UTF-8 (U+FFFD is
    // what a decoder makes of those).
    bool notText = false;
};
TextTraits TraitsOf(std::string_view utf8);

// Whether `utf8` holds a combining mark that draws as nothing: the same
// nonspacing mark twice on one letter (ICU's USPOOF_INVISIBLE) or a dot
// above on a letter that looks dotted (a Soft_Dotted letter of the
// confusable skeleton of the case-folded text: "i\u0307", "\u0131\u0307",
// "I\u0307") or a dotless form of one by its Unicode name ("\u0237\u0307").
// A dot above is any mark that the skeleton makes U+0307 or whose name
// says DOT ABOVE ("\u0131\u0358", "\u0131\u1DF8"). A dotless letter takes no
// mark at all ("\u0131\u0313"): the mark stands where the dot would be, or
// the letter shows as its dotted form with that mark. Text that is not
// valid UTF-8 holds one.
bool HasHiddenMark(std::string_view utf8);

// Whether `utf8` holds a combining mark (General_Category M) that does not
// belong with its base, the last character before it that is neither a mark
// nor a joiner (ZWJ, ZWNJ); a mark on a mark has the same base. A mark
// belongs when its Script_Extensions hold Common or Inherited (it serves
// every script: "\u0301", "\u0323") or a script its base's
// Script_Extensions hold ("\u0938\u0902", "\u0640\u064E"). So these do
// not belong: a mark with no base ("\u0307inci"), a mark of another script
// ("\u0131\u0E4D", "\u0131\u0652"), and a script's mark on a digit,
// punctuation or symbol, which are of no script ("\u2373\u0F7E"). Text that
// is not valid UTF-8 is judged with U+FFFD for what is not.
bool HasMarkOfAnotherScript(std::string_view utf8);

// The confusable skeleton of UTS #39 of `utf8` with its invisible characters
// (TextTraits::invisible) left out, ZWJ and ZWNJ wherever they stand (they
// change only how their neighbours join, so a Persian name with ZWNJ and the
// same letters without it look alike): texts that people may take for each
// other ("admin" with a Cyrillic "а", "ınci" and "inci") have the same
// skeleton. A key for comparisons, not a text to show; text that is not
// valid UTF-8 is its own skeleton.
std::string ConfusableSkeleton(std::string_view utf8);

}  // namespace vcjuke
