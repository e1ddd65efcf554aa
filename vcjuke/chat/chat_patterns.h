// How a chat message names a command: the patterns the interpreter matches
// messages against. Pure functions of the message; the compiled patterns are
// built once and only read afterwards, so any thread may use them.
#pragma once

#include <re2/re2.h>

#include <string>
#include <vector>

namespace vcjuke {

// Matched whole (FullMatch) with RE2, whose time grows only with the length
// of the message and which never recurses per character, so a huge message
// costs time and no stack. Bytes, not UTF-8: '.' takes any byte but a line
// feed, as users expect of a one-line command.
class ChatPattern {
public:
    explicit ChatPattern(const char* pattern) : re_(pattern, bytewise()) {}
    const RE2& re() const { return re_; }

private:
    static RE2::Options bytewise() {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        return options;
    }
    RE2 re_;
};

struct ChatPatterns {
    ChatPattern reg{"!register ([^\\s]+)"};
    ChatPattern password{"!pass(word)? (.+)"};
    ChatPattern ping{"!ping"};
    ChatPattern ttsurl{"!ttsurl (.+)"};
    ChatPattern search{"!s(earch)? (.+)"};
    ChatPattern queue{"!q(ueue)? (.+)"};
    ChatPattern queuenext{"!q(ueue)?n(ext)? (.+)"};
    ChatPattern say{"!say (.+)"};
    ChatPattern sayex{"!sayex (.+) (.+)"};
    ChatPattern yt{"!yt (.+)"};
    ChatPattern ytdl{"!ytdl (.+)"};
    ChatPattern stream{"!stream (.+)"};
    ChatPattern next{"!next"};
    ChatPattern shuffle{"!shuffle"};
    ChatPattern repeat{"!repeat"};
    ChatPattern prev{"!prev(ious)?"};
    ChatPattern stop{"!stop"};
    ChatPattern playlist{"!playlist (.+)"};
    ChatPattern vol{"!vol(ume)? (up|down|dn|[0-9]+)"};
    ChatPattern play{"!p(lay)? (.+)"};
};

// The compiled patterns (built on first use).
const ChatPatterns& ChatCommandPatterns();

// The groups of a match, numbered as in the pattern (index 0 unused); an
// optional group that took no part is empty.
using ChatGroups = std::vector<std::string>;

// True when the whole message matches; `groups` receives the captures.
bool MatchesChatPattern(const std::string& message, const ChatPattern& pattern,
                        ChatGroups* groups = nullptr);

}  // namespace vcjuke
