// Texts made from chat messages, shared by the interpreter and the commands.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vcjuke {

// The message as it may appear in a log (the instance log is read by every
// logged-in user): a password command becomes "!password ***", a speech
// service command "!ttsurl ***".
std::string RedactChatMessage(std::string_view message);

// `text` escaped as a URL query value: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// `text` with every `from` replaced by `to`, left to right; a replacement
// is not searched again.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// The address of a speech: the text-to-speech template `templ` with every
// "__LOCALE" replaced by `locale` as given, then every "__TEXT" by the
// query-escaped `text`.
std::string SpeechAddress(std::string templ, std::string_view locale, std::string_view text);

}  // namespace vcjuke
