#include "chat/chat_patterns.h"

#include <string_view>

namespace vcjuke {

const ChatPatterns& ChatCommandPatterns() {
    static const ChatPatterns compiled;
    return compiled;
}

bool MatchesChatPattern(const std::string& message, const std::regex& pattern,
                        std::smatch* groups) {
    std::smatch unused;
    return std::regex_match(message, groups ? *groups : unused, pattern);
}

// Done by hand: the greedy pattern backtracks quadratically on long messages.
bool MatchSayex(const std::string& message, std::string& locale, std::string& text) {
    static constexpr std::string_view kPrefix = "!sayex ";
    if (message.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    std::string_view rest = std::string_view(message).substr(kPrefix.size());
    if (rest.size() < 3 || rest.find('\n') != std::string_view::npos) return false;
    size_t blank = rest.rfind(' ', rest.size() - 2);
    if (blank == std::string_view::npos || blank == 0) return false;
    locale = std::string(rest.substr(0, blank));
    text = std::string(rest.substr(blank + 1));
    return true;
}

}  // namespace vcjuke
