/*
 * Turns route handlers into ones that run only with a verified bot, user and session. `auth` first
 * tries the session token and then, unless that token named a locked bot, the administrator's
 * delegation; both paths fill the same UserSession, so the user checks that follow serve either of
 * them. `instance` nests inside `auth`, since it looks its instance up in the bot that `auth` has
 * found.
 */
#include "api/auth.h"

#include <chrono>

#include "api/admin_token.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "http/reply.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"

namespace vcjuke {

namespace {

// Steps 2 to 4 of the session path: the bot and the verified session, or
// nothing when the request has no usable session token. `locked` is set
// when the token belongs to a locked bot (no fallback then).
std::shared_ptr<Bot> BotOfSessionToken(const router::Request& r, UserSession& session,
                                       bool& locked) {
    auto credential = BearerCredential(r.Headers().Get("Authorization"));
    if (!credential) return nullptr;
    auto decoded = DecodeToken(*credential);
    if (!decoded) return nullptr;
    auto bot = Global().FindBot(decoded->BotId);
    if (!bot) return nullptr;
    // Tested before the signature, so a token that merely names a locked bot already rules out the
    // delegation path.
    if (bot->Locked > 0) {
        locked = true;
        return nullptr;
    }
    if (!VerifySessionSignature(*decoded, ConfiguredSigningKey(), UnixNow())) return nullptr;
    // Filled only now, so a failed attempt leaves the caller's session empty for the delegation
    // path.
    session = std::move(*decoded);
    return bot;
}

// Step 5: the administrator acting as a user of a bot.
std::shared_ptr<Bot> BotOfDelegation(const router::Request& r, UserSession& session) {
    if (!RequestCarriesAdminToken(r)) return nullptr;
    auto bot = Global().FindBot(std::string(r.Headers().Get("X-Bot-Id")));
    if (!bot) return nullptr;
    const std::string_view onBehalfOf = r.Headers().Get("X-On-Behalf-Of");
    for (const User& user : bot->UserList()) {
        if (user.Name != onBehalfOf) continue;
        session = UserSession{};
        session.Id = user.Id;
        session.BotId = bot->Id;
        session.Username = user.Name;
        // The session is made anew for each request, so its age is about zero when the shared
        // lifetime test runs.
        session.Timestamp = UnixNow();
        return bot;
    }
    return nullptr;
}

}  // namespace

std::optional<std::int64_t> PasswordChangedAt(const User& user) {
    if (!user.PasswordTimestamp) return std::nullopt;
    // Rounded down to whole seconds like the clock of UnixNow: a change at 100.7 s and a UnixNow
    // call at 100.9 s both count as 100.
    return std::chrono::floor<std::chrono::seconds>(*user.PasswordTimestamp)
        .time_since_epoch()
        .count();
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SecretKeyView ConfiguredSigningKey() {
    const auto& key = Config().SecretKey;
    return key ? SecretKeyView(*key) : SecretKeyView();
}

bool RequestCarriesAdminToken(const router::Request& r) {
    const auto& digest = Config().Token;
    // Without a configured digest the span is empty, which matches no token, so the administrator
    // paths stay shut.
    return validateToken(
        {r.Headers().Get("X-Authorization"), r.Headers().Get("Authorization")},
        digest ? std::span<const std::uint8_t>(*digest) : std::span<const std::uint8_t>());
}

router::Handle auth(AuthenticatedHandlerFunc handler) {
    return [handler = std::move(handler)](router::ResponseWriter& w, router::Request& r,
                                          const router::Params& params) {
        w.Header().Set("Content-Type", "application/json");

        UserSession session;
        bool locked = false;
        std::shared_ptr<Bot> bot = BotOfSessionToken(r, session, locked);
        if (locked) return WriteStatusReply(w, 401);
        if (!bot) bot = BotOfDelegation(r, session);
        if (!bot) return WriteStatusReply(w, 401);

        // Read afresh by identifier, so a rename, lock or lost privilege since the token was
        // issued counts at once.
        std::optional<User> user = bot->GetUserById(session.Id);
        // The signature covers the name but not the identifier: a token
        // only ever stands for the user whose name it carries.
        if (!user || user->Name != session.Username) return WriteStatusReply(w, 401);
        if (user->Locked > 0) {
            bot->Log(LOG_DEBUG, "User locked.", user->Name);
            return WriteStatusReply(w, 403);
        }
        if (!User::HasPrivilege(&*user, PRIV_LOGIN)) {
            bot->Log(LOG_DEBUG, "User may not login", user->Name);
            return WriteStatusReply(w, 403);
        }
        if (!SessionLifetimeValid(session.Timestamp, UnixNow(), PasswordChangedAt(*user))) {
            return WriteStatusReply(w, 401);
        }

        w.Header().Set("Cache-Control", "no-cache, no-store");
        w.Header().Set("Pragma", "no-cache");
        w.Header().Set("Expires", "0");
        // The bot, session and user are moved out here and must not be used below; `params` stays
        // a reference and has to outlive the handler call.
        AuthenticatedRequest request{r, std::move(bot), std::move(session), std::move(*user),
                                     params};
        handler(w, request);
    };
}

AuthenticatedHandlerFunc instance(AuthenticatedInstanceHandlerFunc handler) {
    return [handler = std::move(handler)](router::ResponseWriter& w, AuthenticatedRequest& r) {
        const std::string_view id = r.Vars.ByName("instanceId");
        if (id.empty()) {
            LogLine("Instance-Variable not found");
            return WriteStatusReply(w, 500);
        }
        // The shared reference keeps the instance alive through the handler, even if it is deleted
        // meanwhile.
        auto found = r.Bot->FindInstance(std::string(id));
        if (!found) return WriteStatusReply(w, 404);
        AuthenticatedInstanceRequest request{r, std::move(found)};
        handler(w, request);
    };
}

}  // namespace vcjuke
