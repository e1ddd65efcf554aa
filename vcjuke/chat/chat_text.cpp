#include "chat/chat_text.h"

#include "util/encodings.h"

namespace vcjuke {

std::string RedactChatMessage(std::string_view message) {
    // Whatever follows a password command is a password, typed right or not.
    if (message.substr(0, 5) == "!pass") return "!password ***";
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

}  // namespace vcjuke
