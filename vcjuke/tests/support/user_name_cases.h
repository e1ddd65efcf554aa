// Names typed for a new account, with the name stored or nothing when the
// name is refused. One table for every path that makes accounts (the web
// route and chat registration), which must agree. The bot the table runs on
// holds the accounts of UserNamesHeld(); names a JSON string and a chat
// message can carry only (so none with a blank inside; bytes that are not
// UTF-8 are sent as they are). The accepted names differ from each other,
// so the cases may run in turn on one bot; with the fixtures' own accounts
// they must stay below the 40 accounts a bot may hold.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vcjuke::testing {

// One row of the table. Rows are written as plain brace lists in the order label, typed name,
// expected result, so a change to the order of the fields means a change to the rows below.
struct UserNameCase {
    // Says which rule the row is about. The labels are string literals, which last as long as the
    // program, so a bare pointer stays valid when the vector is copied or moved.
    const char* what;
    std::string typed;
    // An accepted name is given in its exact stored form, lower-cased and normalised. It can be
    // shorter or longer than what was typed: I, U+0307 and "smail" are seven characters and become
    // the six of "ismail", while the five of the Hindi row become eight.
    std::optional<std::string> stored;  // nullopt: refused, no account made
};

inline std::vector<std::string> UserNamesHeld() {
    return {"admin", "editor", "inci"};
}

inline std::vector<UserNameCase> UserNameCases() {
    // U+FB00 normalises to "ff", so 33 of them pass a limit of 64 as typed and break it only when
    // the length is taken afterwards. One fewer would give exactly 64, which is allowed.
    std::string ligatures;  // 33 characters, 66 once normalised
    for (int i = 0; i < 33; ++i) ligatures += "\uFB00";
    // Some rows work in pairs that fix a rule from both sides. The length counts characters, not
    // bytes: an accented e with 63 plain ones takes 65 bytes and passes, while 65 times m is
    // refused. A ZWNJ is accepted between joining Persian letters but not at the end of a name or
    // between Latin letters, and a ZWJ is accepted after a Sinhala virama but not between Persian
    // letters. The full-width dollar signs become "$$" when normalised, so that form has to be
    // looked for after normalisation.
    return {
        {"plain", "carol", "carol"},
        {"upper case", "Dora", "dora"},
        {"beyond ASCII", "J\u00FCrgen", "j\u00FCrgen"},
        {"full-width letters, normalised", "\uFF46\uFF52\uFF45\uFF44", "fred"},
        {"the Kelvin sign, normalised", "\u212Aate", "kate"},
        {"64 characters", std::string(64, 'n'), std::string(64, 'n')},
        {"64 characters beyond ASCII", "\u00E9" + std::string(63, 'e'),
         "\u00E9" + std::string(63, 'e')},
        {"an accented letter", "Jos\u00E9", "jos\u00E9"},
        {"a slashed o", "bj\u00F8rn", "bj\u00F8rn"},
        {"Chinese", "\u674E\u5C0F\u9F8D", "\u674E\u5C0F\u9F8D"},
        {"Cyrillic", "\u0418\u0432\u0430\u043D", "\u0438\u0432\u0430\u043D"},
        {"Persian with a ZWNJ between joining letters",
         "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627",
         "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627"},
        {"a capital I with its dot as a combining mark", "I\u0307smail", "ismail"},
        {"an i with an acute accent", "Mar\u00EDa", "mar\u00EDa"},
        {"Vietnamese with a dot below its i", "Th\u1ECB", "th\u1ECB"},
        {"Sinhala with a ZWJ after a virama", "\u0DC1\u0DCA\u200D\u0DBB\u0DD3",
         "\u0DC1\u0DCA\u200D\u0DBB\u0DD3"},
        {"Turkish dotless letters with no mark", "I\u015F\u0131l", "i\u015F\u0131l"},
        // Marks of a letter's own script or of every script.
        {"Hindi with nuktas and an anusvara on a nukta", "\u095A\u095B\u0902\u095E\u0930",
         "\u0917\u093C\u091C\u093C\u0902\u092B\u093C\u0930"},
        {"Bengali with an anusvara", "\u0985\u0982\u09B6\u09C1", "\u0985\u0982\u09B6\u09C1"},
        {"Tamil with a pulli", "\u0BAE\u0BC1\u0BB0\u0BC1\u0B95\u0BA9\u0BCD",
         "\u0BAE\u0BC1\u0BB0\u0BC1\u0B95\u0BA9\u0BCD"},
        {"Thai with a nikhahit on a tone mark, normalised", "\u0E19\u0E49\u0E33\u0E1D\u0E19",
         "\u0E19\u0E49\u0E4D\u0E32\u0E1D\u0E19"},
        {"Myanmar with its anusvara", "\u1000\u1036\u1011\u103D\u1014\u103A\u1038",
         "\u1000\u1036\u1011\u103D\u1014\u103A\u1038"},
        {"Arabic with harakat and a sukun", "\u0645\u064E\u062D\u0652\u0645\u064F\u0648\u062F",
         "\u0645\u064E\u062D\u0652\u0645\u064F\u0648\u062F"},
        {"Arabic with a fatha on a tatweel", "\u0633\u0640\u064E\u0645\u064A\u0631",
         "\u0633\u0640\u064E\u0645\u064A\u0631"},
        {"Hebrew with points", "\u05D3\u05BC\u05B8\u05D5\u05B4\u05D3",
         "\u05D3\u05B8\u05BC\u05D5\u05B4\u05D3"},
        {"Vietnamese typed with stacked combining marks", "Nguye\u0302\u0303n", "nguy\u1EC5n"},
        {"Yoruba with a tone mark on a dotted e", "F\u1EB9\u0301mi", "f\u1EB9\u0301mi"},
        {"Igbo typed with a combining dot below and tone marks", "Ngo\u0323\u0300zi\u0301",
         "ng\u1ECD\u0300z\u00ED"},
        {"Japanese typed with a combining voiced mark", "\u305F\u3099\u3044\u3059\u3051",
         "\u3060\u3044\u3059\u3051"},

        {"a taken name in upper case", "EDITOR", std::nullopt},
        {"a taken name in full-width letters", "\uFF45\uFF44\uFF49\uFF54\uFF4F\uFF52",
         std::nullopt},
        {"a taken name with a zero-width space", "editor\u200B", std::nullopt},
        {"a taken name with a trailing blank", "editor ", std::nullopt},
        {"a taken name with a combining grapheme joiner", "admin\u034F", std::nullopt},
        {"a taken name with a variation selector", "admin\uFE0F", std::nullopt},
        {"a taken name with a Hangul filler", "admin\u3164", std::nullopt},
        {"a taken name with a Braille blank", "admin\u2800", std::nullopt},
        {"a taken name with a Cyrillic a", "\u0430dmin", std::nullopt},
        {"a taken name with a dotless i", "\u0131nci", std::nullopt},
        {"a taken name with rn for m", "adrnin", std::nullopt},
        {"a taken name with a dot above its i", "admi\u0307n", std::nullopt},
        {"a taken name with a dot above a dotless i", "ed\u0131\u0307tor", std::nullopt},
        {"a taken name with a dot above right on a dotless i", "adm\u0131\u0358n", std::nullopt},
        {"a taken name with a dot above left on a dotless i", "adm\u0131\u1DF8n", std::nullopt},
        {"a taken name with a dot above left on its i", "i\u1DF8nci", std::nullopt},
        {"a taken name with a Sogdian dot above on a dotless i", "ed\u0131\U00010F48tor",
         std::nullopt},
        {"a dot above a dotless j", "\u0237\u0307ana", std::nullopt},
        // A mark of another script, or any mark, on a dotless letter.
        {"a taken name with a Syriac rwaha on a dotless i", "adm\u0131\u073Fn", std::nullopt},
        {"a taken name with an Adlam nukta on a dotless i", "adm\u0131\U0001E94An", std::nullopt},
        {"a taken name with a Myanmar anusvara on a dotless i", "adm\u0131\u1036n", std::nullopt},
        {"a taken name with a Tibetan mark on a dotless i", "adm\u0131\u0F7En", std::nullopt},
        {"a taken name with a Tamil anusvara on a dotless i", "adm\u0131\u0B82n", std::nullopt},
        {"a taken name with a comma above a dotless i", "adm\u0131\u0313n", std::nullopt},
        {"a taken name with an Arabic small high waw on a dotless i", "adm\u0131\u08F3n",
         std::nullopt},
        {"a taken name with a Thai nikhahit on a dotless i", "adm\u0131\u0E4Dn", std::nullopt},
        {"a taken name with an Arabic sukun on a dotless i", "adm\u0131\u0652n", std::nullopt},
        {"a taken name with a dot above a Tibetan mark on a dotless i", "adm\u0131\u0F7E\u0307n",
         std::nullopt},
        {"a taken name with a Thai nikhahit on a Latin iota", "adm\u0269\u0E4Dn", std::nullopt},
        {"a taken name with a Tibetan mark on an APL iota", "adm\u2373\u0F7En", std::nullopt},
        {"a mark with no letter before it", "\u0307inci", std::nullopt},
        {"a taken name with a ZWJ between Latin letters", "ad\u200Dmin", std::nullopt},
        {"a taken name with a ZWNJ between Latin letters", "ad\u200Cmin", std::nullopt},
        {"a mark doubled", "no\u0308\u0308ra", std::nullopt},
        {"a ZWNJ after the last letter", "\u0646\u06CC\u06A9\u200C", std::nullopt},
        {"a ZWJ between Persian letters", "\u0646\u06CC\u06A9\u200D\u0646\u0627\u0645",
         std::nullopt},
        {"a private-use character", "pa\uE000m", std::nullopt},
        {"a supplementary private-use character", "pa\U000F0000t", std::nullopt},
        {"an unassigned code point", "ul\u0378a", std::nullopt},
        {"a noncharacter", "no\uFDD0ah", std::nullopt},
        {"the noncharacter U+FFFF", "no\uFFFFel", std::nullopt},
        {"a line separator", "li\u2028na", std::nullopt},
        {"a paragraph separator", "pa\u2029ra", std::nullopt},
        {"a byte that is not UTF-8", "adm\xFFin", std::nullopt},
        {"a replacement character", "ad\uFFFDmin", std::nullopt},
        {"a Hangul filler alone", "\u3164", std::nullopt},
        {"a half-width Hangul filler", "\uFFA0lee", std::nullopt},
        {"Hangul choseong and jungseong fillers", "kim\u115F\u1160", std::nullopt},
        {"a Braille blank", "mi\u2800a", std::nullopt},
        {"a variation selector", "zo\uFE0Fe", std::nullopt},
        {"a trailing no-break space", "erin\u00A0", std::nullopt},
        {"a leading ideographic space", "\u3000gina", std::nullopt},
        {"a soft hyphen", "ed\u00ADna", std::nullopt},
        {"a right-to-left override", "\u202Eevil", std::nullopt},
        {"a control character", "a\x01z", std::nullopt},
        {"DEL", "a\x7Fz", std::nullopt},
        {"the form of a deleted account", "$$editor$$x", std::nullopt},
        {"full-width dollar signs", "\uFF04\uFF04harry", std::nullopt},
        {"65 characters", std::string(65, 'm'), std::nullopt},
        {"300 characters", std::string(300, 'o'), std::nullopt},
        {"ligatures longer than 64 characters once normalised", ligatures, std::nullopt},
    };
}

}  // namespace vcjuke::testing
