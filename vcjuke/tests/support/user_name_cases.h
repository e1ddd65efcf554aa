// Names typed for a new account, with the name stored or nothing when the
// name is refused. One table for every path that makes accounts (the web
// route and chat registration), which must agree. The bot the table runs on
// holds the accounts of UserNamesHeld(); names a JSON string and a chat
// message can carry only (so none with a blank inside; bytes that are not
// UTF-8 are sent as they are). The accepted names differ from each other,
// so the cases may run in turn on one bot.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vcjuke::testing {

struct UserNameCase {
    const char* what;
    std::string typed;
    std::optional<std::string> stored;  // nullopt: refused, no account made
};

inline std::vector<std::string> UserNamesHeld() {
    return {"admin", "editor", "inci"};
}

inline std::vector<UserNameCase> UserNameCases() {
    std::string ligatures;  // 33 characters, 66 once normalised
    for (int i = 0; i < 33; ++i) ligatures += "\uFB00";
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
