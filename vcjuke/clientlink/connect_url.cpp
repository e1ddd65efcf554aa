/*
 * Builds the URL a client is started with and blanks the passwords in such a URL for logging.
 * BuildConnectUrl escapes every text setting before joining them, so a "&" or "=" inside a
 * nickname or password stays data, and MaskConnectUrlSecrets can split the query at each bare "&".
 * No state is kept between calls.
 */
#include "clientlink/connect_url.h"

#include <cstdio>
#include <optional>

#include "util/encodings.h"
#include "util/number_text.h"

namespace vcjuke {

namespace {

// The search resumes behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty, as an empty pattern matches everywhere and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// Keeps what a host name, an IPv4 or a bracketed IPv6 literal (with zone and
// port) is made of.
std::string escapeHost(std::string_view host) {
    std::string out;
    for (unsigned char c : host) {
        if (IsUrlUnreserved(c) || c == ':' || c == '[' || c == ']' || c == '%') {
            out += static_cast<char>(c);
        } else {
            AppendPercentEscape(out, c);
        }
    }
    return out;
}

}  // namespace

std::string FormEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (IsUrlUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            AppendPercentEscape(out, c);
        }
    }
    return out;
}

bool ParseChannelId(std::string_view channel, int64_t& id) {
    std::optional<int64_t> parsed = ParseDecimalInt(channel);
    if (!parsed) return false;
    id = *parsed;
    return true;
}

std::string BuildConnectUrl(const ConnectSettings& s) {
    // FormEscape has already turned a literal "+" into "%2B", so each "+" left stands for a blank:
    // "a b+c" becomes "a+b%2Bc", then "a%20b%2Bc".
    const std::string nick = replaceAll(FormEscape(s.nick), "+", "%20");
    const std::string password = FormEscape(s.password);
    const std::string channel_password = FormEscape(s.channel_password);
    std::string url = "hw3server://" + escapeHost(s.server_host) +
                      "?port=" + std::to_string(s.server_port) + "&nickname=" + nick +
                      "&password=" + password;
    int64_t cid = 0;
    // The number is written back from its parsed value, so "+7" gives "cid=7". A channel whose
    // name is itself a decimal integer is therefore taken as an id.
    if (ParseChannelId(s.channel, cid)) {
        url += "&cid=" + std::to_string(cid);
    } else {
        url += "&channel=" + replaceAll(FormEscape(s.channel), "+", "%20");
    }
    url += "&channelpassword=" + channel_password;
    return url;
}

std::string MaskConnectUrlSecrets(std::string_view url) {
    std::string out(url);
    size_t query = out.find('?');
    if (query == std::string::npos) return out;
    size_t pos = query + 1;
    while (pos <= out.size()) {
        size_t end = out.find('&', pos);
        if (end == std::string::npos) end = out.size();
        std::string_view param(out.data() + pos, end - pos);
        size_t eq = param.find('=');
        std::string_view name = param.substr(0, eq);
        if (eq != std::string_view::npos && (name == "password" || name == "channelpassword")) {
            // `param` and `name` point into `out`, so they must not be used after this
            // replacement.
            out.replace(pos + eq + 1, end - (pos + eq + 1), "***");
            end = pos + eq + 1 + 3;
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace vcjuke
