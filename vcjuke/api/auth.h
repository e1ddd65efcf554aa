// Authentication of the bot users' API routes.
//
// `auth` turns a request into a verified context before the route's own
// handler runs:
//  - a bearer session token ("Authorization: Bearer <token>") of a bot that
//    exists and is not locked, correctly signed, naming a user of that bot
//    whose current name is the signed name (the signature does not cover
//    the user identifier), younger than 24 hours and than the user's last
//    password change; or
//  - the admin token (see admin_token.h) together with "X-Bot-Id" (a bot
//    identifier) and "X-On-Behalf-Of" (a user name of that bot): the
//    administrator acts as that user, on a locked bot too.
// The user must not be locked (403) and must hold PRIV_LOGIN (403); every
// other failure is 401. Replies behind `auth` are "application/json" and
// carry no-cache headers.
//
// `instance` adds the instance named by the path parameter "instanceId",
// looked up among the request's bot's instances only: another bot's
// instance answers 404 like a missing one.
//
// Both run on the request's thread; the bot, user and instance are copies
// or shared references taken under the owners' locks, which are released
// before the handler runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "api/session_token.h"
#include "model/user.h"
#include "router/handle.h"
#include "router/http.h"
#include "router/params.h"

namespace vcjuke {

class Bot;
class BotInstance;

struct AuthenticatedRequest {
    router::Request& Request;
    std::shared_ptr<vcjuke::Bot> Bot;
    UserSession Session;  // verified; Username is the user's current name
    User SessionUser;     // the session's user as it was when the request arrived
    const router::Params& Vars;
};

struct AuthenticatedInstanceRequest : AuthenticatedRequest {
    std::shared_ptr<vcjuke::BotInstance> Instance;
};

using AuthenticatedHandlerFunc =
    std::function<void(router::ResponseWriter&, AuthenticatedRequest&)>;
using AuthenticatedInstanceHandlerFunc =
    std::function<void(router::ResponseWriter&, AuthenticatedInstanceRequest&)>;

router::Handle auth(AuthenticatedHandlerFunc handler);
AuthenticatedHandlerFunc instance(AuthenticatedInstanceHandlerFunc handler);

// The current time in Unix seconds (the clock tokens are checked against).
std::int64_t UnixNow();

// The user's last password change in Unix seconds, when there was one
// (sessions issued before it are no longer valid).
std::optional<std::int64_t> PasswordChangedAt(const User& user);

// The configured signing key of session and transit tokens.
SecretKeyView ConfiguredSigningKey();

// The admin token test on a request's headers against the configured digest.
bool RequestCarriesAdminToken(const router::Request& r);

}  // namespace vcjuke
