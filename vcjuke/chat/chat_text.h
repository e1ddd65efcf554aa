// Texts made from chat messages, shared by the interpreter and the commands.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vcjuke {

// The message as it may appear in a log: a password command becomes
// "!password ***".
std::string RedactChatMessage(std::string_view message);

// `text` escaped as a URL query value: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

}  // namespace vcjuke
