/*
 * Sends requests to a running program and keeps what its login yields. Fetch carries each request
 * and adds the stored token, and FetchJson builds on it. LogIn has to come first: it fills in the
 * identifiers of the bot and the instance, from which Instance and Records then build their
 * results.
 */
#include "web_session.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vcjuke::e2e {

std::optional<Response> WebSession::Fetch(const std::string& method, const std::string& target,
                                          const std::string& body,
                                          const std::string& headers) const {
    try {
        // Headers from the caller replace the session header, so a caller can also send a request
        // without the token.
        const std::string sent = headers.empty() && !token_.empty()
                                     ? "Authorization: Bearer " + token_ + "\r\n"
                                     : headers;
        return webtest::Fetch(port_, method, target, sent, body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json WebSession::FetchJson(const std::string& method, const std::string& target,
                           const std::string& body) const {
    auto res = Fetch(method, target, body);
    EXPECT_TRUE(res && res->result_int() == 200) << target << " " << (res ? res->body() : "");
    // Parsing with exceptions off turns malformed text into a discarded value, which LogIn then
    // rejects as no object or no string.
    return res ? Json::parse(res->body(), nullptr, false) : Json();
}

void WebSession::LogIn(std::chrono::milliseconds timeout) {
    // A token from an earlier program would otherwise go along with the polling and the login.
    token_.clear();
    ASSERT_TRUE(clientlink_test::WaitUntil(
        [&] {
            auto res = Fetch("GET", "/api/v1/botId");
            if (!res) return false;
            Json answer = Json::parse(res->body(), nullptr, false);
            if (!answer.is_object() || !answer["defaultBotId"].is_string()) return false;
            botId_ = answer["defaultBotId"];
            return true;
        },
        timeout))
        << "the web server did not answer";
    Json login =
        FetchJson("POST", "/api/v1/bot/login",
                  Json{{"username", "admin"}, {"password", "wicker"}, {"botId", botId_}}.dump());
    ASSERT_TRUE(login["token"].is_string()) << login;
    token_ = login["token"];
    for (const auto& instance :
         std::filesystem::directory_iterator(base_ + "/data/hw3/" + botId_)) {
        instanceId_ = instance.path().filename().string();
    }
    ASSERT_FALSE(instanceId_.empty());
}

std::string WebSession::Instance(const std::string& suffix) const {
    return "/api/v1/bot/i/" + instanceId_ + suffix;
}

std::string WebSession::Records() const {
    return base_ + "/data/hw3/" + botId_ + "/" + instanceId_ + "/standin";
}

}  // namespace vcjuke::e2e
