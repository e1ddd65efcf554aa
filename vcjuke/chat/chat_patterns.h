// How a chat message names a command: the patterns the interpreter matches
// messages against. Pure functions of the message; the compiled patterns are
// built once and only read afterwards, so any thread may use them.
#pragma once

#include <regex>
#include <string>

namespace vcjuke {

// Anchored at both ends (regex_match). '.' of the usual syntax is written
// [^\n] and \s as [ \t\n\f\r], so line breaks behave as users expect.
struct ChatPatterns {
    std::regex reg{"!register ([^ \t\n\f\r]+)"};
    std::regex password{"!pass(word)? ([^\n]+)"};
    std::regex ping{"!ping"};
    std::regex ttsurl{"!ttsurl ([^\n]+)"};
    std::regex search{"!s(earch)? ([^\n]+)"};
    std::regex queue{"!q(ueue)? ([^\n]+)"};
    std::regex queuenext{"!q(ueue)?n(ext)? ([^\n]+)"};
    std::regex say{"!say ([^\n]+)"};
    std::regex stream{"!stream ([^\n]+)"};
    std::regex next{"!next"};
    std::regex shuffle{"!shuffle"};
    std::regex repeat{"!repeat"};
    std::regex prev{"!prev(ious)?"};
    std::regex stop{"!stop"};
    std::regex playlist{"!playlist ([^\n]+)"};
    std::regex vol{"!vol(ume)? (up|down|dn|[0-9]+)"};
    std::regex play{"!p(lay)? ([^\n]+)"};
};

// The compiled patterns (built on first use).
const ChatPatterns& ChatCommandPatterns();

// True when the whole message matches; `groups` receives the captures.
bool MatchesChatPattern(const std::string& message, const std::regex& pattern,
                        std::smatch* groups = nullptr);

// "!sayex <locale> <text>": the locale runs to the last blank that still
// leaves a text behind it, as the greedy pattern "!sayex (.+) (.+)" splits.
bool MatchSayex(const std::string& message, std::string& locale, std::string& text);

}  // namespace vcjuke
