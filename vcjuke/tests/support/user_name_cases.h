// Names typed for a new account, with the name stored or nothing when the
// name is refused. One table for every path that makes accounts (the web
// route and chat registration), which must agree. The bot the table runs on
// holds the accounts of UserNamesHeld(); names valid in JSON and in a chat
// message only (so none with a blank inside). The accepted names differ
// from each other, so the cases may run in turn on one bot.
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
