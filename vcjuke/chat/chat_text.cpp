#include "chat/chat_text.h"

#include "util/encodings.h"

namespace vcjuke {

std::string RedactChatMessage(std::string_view message) {
    // Whatever follows a password command is a password, typed right or not;
    // whatever follows a speech service command an address that may hold
    // the service's key, which only the instance's editors may read.
    if (message.substr(0, 5) == "!pass") return "!password ***";
    if (message.substr(0, 7) == "!ttsurl") return "!ttsurl ***";
    return std::string(message);
}

std::string QueryEscape(std::string_view text) {
    std::string out;
    for (unsigned char ch : text) {
        if (IsUrlUnreserved(ch)) {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '+';
        } else {
            AppendPercentEscape(out, ch);
        }
    }
    return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string SpeechAddress(std::string templ, std::string_view locale, std::string_view text) {
    templ = ReplaceAll(std::move(templ), "__LOCALE", locale);
    return ReplaceAll(std::move(templ), "__TEXT", QueryEscape(text));
}

}  // namespace vcjuke
