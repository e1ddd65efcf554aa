/*
 * Splits a connect URL into its host and query parameters and gathers problems as texts instead of
 * stopping at the first. Only a wrong scheme ends the parse early, with nothing but the raw text
 * filled in. Otherwise the query is walked pair by pair, values are decoded or read as integers
 * according to their key, and checks that need the whole query come last. The JSON form shows
 * absent optional values as null.
 */
#include "connect_url.h"

#include <charconv>

#include "text_codec.h"

namespace standin {
namespace {

constexpr std::string_view kScheme = "hw3server://";

std::optional<int64_t> ParseDecimal(std::string_view text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be the number: "80x" stops before the end, and a value beyond 64 bits
    // sets ec. A leading minus passes, while a plus sign or a space does not. No port range is
    // checked.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

nlohmann::json ConnectUrl::ToJson() const {
    nlohmann::json out = {
        {"raw", raw},
        {"ok", ok()},
        {"host", host},
        {"port", port ? nlohmann::json(*port) : nlohmann::json()},
        {"nickname", nickname},
        {"password", password},
        {"cid", cid ? nlohmann::json(*cid) : nlohmann::json()},
        {"channel", channel ? nlohmann::json(*channel) : nlohmann::json()},
        {"channelpassword", channel_password},
        {"errors", errors},
    };
    nlohmann::json extra = nlohmann::json::array();
    for (const auto& [key, value] : unknown) extra.push_back({{"key", key}, {"value", value}});
    out["unknown"] = std::move(extra);
    return out;
}

ConnectUrl ParseConnectUrl(std::string_view url) {
    ConnectUrl parsed;
    parsed.raw = std::string(url);
    if (url.substr(0, kScheme.size()) != kScheme) {
        parsed.errors.push_back("scheme is not hw3server://");
        return parsed;
    }
    const std::string_view rest = url.substr(kScheme.size());
    const size_t question = rest.find('?');
    parsed.host = std::string(rest.substr(0, question));
    if (parsed.host.empty()) parsed.errors.push_back("empty host");
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

    auto decode_into = [&parsed](std::string_view key, std::string_view value, bool form,
                                 std::string& out) {
        // The key decides the decoding: both passwords are form-encoded, nickname and channel
        // percent-encoded. A value with a bad escape is kept as it came, next to the error.
        auto decoded = form ? FormDecode(value) : PercentDecode(value);
        if (!decoded) {
            parsed.errors.push_back("bad escape in " + std::string(key));
            out = std::string(value);
        } else {
            out = std::move(*decoded);
        }
    };
    auto integer_into = [&parsed](std::string_view key, std::string_view value,
                                  std::optional<int64_t>& out) {
        out = ParseDecimal(value);
        if (!out) parsed.errors.push_back(std::string(key) + " is not an integer");
    };

    std::vector<std::string> seen;
    size_t start = 0;
    // start may equal the size once: for "a=1&" it becomes 4, the pair there is empty and skipped,
    // and the next start of 5 ends the loop.
    while (start <= query.size() && !query.empty()) {
        const size_t amp = query.find('&', start);
        const std::string_view pair = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        for (const auto& earlier : seen) {
            // The later value still replaces the earlier one. The error is added once per earlier
            // occurrence, so a key given three times yields three errors.
            if (earlier == key) parsed.errors.push_back("duplicate parameter " + earlier);
        }
        seen.emplace_back(key);

        if (key == "port") {
            integer_into(key, value, parsed.port);
        } else if (key == "nickname") {
            decode_into(key, value, false, parsed.nickname);
        } else if (key == "password") {
            decode_into(key, value, true, parsed.password);
        } else if (key == "cid") {
            integer_into(key, value, parsed.cid);
        } else if (key == "channel") {
            std::string name;
            decode_into(key, value, false, name);
            parsed.channel = std::move(name);
        } else if (key == "channelpassword") {
            decode_into(key, value, true, parsed.channel_password);
        } else {
            parsed.unknown.emplace_back(key, value);
        }
    }
    if (!parsed.port) {
        bool reported = false;
        // A port that was given but could not be read already has an error beginning with "port",
        // so it is not reported as missing too.
        for (const auto& e : parsed.errors) reported |= e.rfind("port", 0) == 0;
        if (!reported) parsed.errors.push_back("port missing");
    }
    // An unreadable cid is unset and does not count here, but an empty "channel=" does.
    if (parsed.cid && parsed.channel) parsed.errors.push_back("both cid and channel given");
    return parsed;
}

}  // namespace standin
