#include "chat/chat_text.h"

#include <cctype>

namespace vcjuke {

std::string RedactChatMessage(std::string_view message) {
    // Whatever follows a password command is a password, typed right or not.
    if (message.substr(0, 5) == "!pass") return "!password ***";
    return std::string(message);
}

std::string QueryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        if (std::isalnum(ch) && ch < 0x80) {
            out += static_cast<char>(ch);
        } else if (ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

}  // namespace vcjuke
