/*
 * Builds the command patterns once and tests whole messages against them, handing back the
 * captured groups as strings.
 */
#include "chat/chat_patterns.h"

namespace vcjuke {

const ChatPatterns& ChatCommandPatterns() {
    static const ChatPatterns compiled;
    return compiled;
}

bool MatchesChatPattern(const std::string& message, const ChatPattern& pattern,
                        ChatGroups* groups) {
    const RE2& re = pattern.re();
    if (!groups) return RE2::FullMatch(message, re);
    const int count = re.NumberOfCapturingGroups();
    // One slot more than there are groups, so that found[i] is group i. The caller's vector is
    // replaced only after a match.
    ChatGroups found(static_cast<size_t>(count) + 1);
    std::vector<RE2::Arg> args;
    std::vector<const RE2::Arg*> arg_list;
    args.reserve(static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i) args.emplace_back(&found[static_cast<size_t>(i)]);
    // Pointers are taken once args is complete, so no reallocation can leave one dangling.
    for (const RE2::Arg& arg : args) arg_list.push_back(&arg);
    if (!RE2::FullMatchN(message, re, arg_list.data(), count)) return false;
    *groups = std::move(found);
    return true;
}

}  // namespace vcjuke
