// Login and account routes: finding the default bot, logging in with a
// name and password (or a single-sign-on transit token, or the admin
// token), and reading the logged-in user. There is no server-side session:
// refresh and logout answer 200 and do nothing.
#pragma once

#include <optional>
#include <string>

#include "api/auth.h"
#include "jsonex/jsonex.h"
#include "router/handle.h"

namespace vcjuke {

// Body of POST /api/v1/bot/login; every member optional.
struct LoginRequest {
    std::optional<std::string> Username;
    std::optional<std::string> Password;
    std::optional<std::string> TransitToken;  // an "sso" transit token
    std::optional<std::string> BotId;         // identifier or alias

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Username", &LoginRequest::Username, "username"),
                jsonex::Field("Password", &LoginRequest::Password, "password"),
                jsonex::Field("TransitToken", &LoginRequest::TransitToken, "transitToken"),
                jsonex::Field("BotId", &LoginRequest::BotId, "botId")};
    }
};

struct LoginResponse {
    std::string Token;
    std::string BotId;  // the identifier, also when the client gave the alias

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Token", &LoginResponse::Token, "token"),
                jsonex::Field("BotId", &LoginResponse::BotId, "botId")};
    }
};

struct BotIdAnswer {
    std::optional<std::string> DefaultBotId;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("DefaultBotId", &BotIdAnswer::DefaultBotId, "defaultBotId")};
    }
};

// POST /api/v1/bot/login. Failures: a body that is not one JSON value or
// lacks name, password or bot gives a 406 toJSON body (status 200); an
// unknown bot 403; a wrong name or password 401 and "LOGIN [<name>] FAIL"
// on the bot's log (the name cut by LoggedRequestText, core/log.h); a user
// without PRIV_LOGIN 403. Password attempts are
// limited per client address and per account from that address
// (login_throttle.h): a waiting one gets 429 with Retry-After, its password
// unchecked. Failures from other addresses never delay a login.
void apiLogin(router::ResponseWriter& w, router::Request& r, const router::Params&);
void apiRefresh(router::ResponseWriter& w, router::Request& r, const router::Params&);
void apiLogout(router::ResponseWriter& w, router::Request& r, const router::Params&);
// GET /api/v1/bot/user (behind auth): the user in the view encoding.
void apiCurrentUser(router::ResponseWriter& w, AuthenticatedRequest& r);
// GET /api/v1/botId: {"defaultBotId":"<id>"} when exactly one bot is
// loaded, else {"defaultBotId":null}.
void apiDefaultBotId(router::ResponseWriter& w, router::Request& r, const router::Params&);

}  // namespace vcjuke
