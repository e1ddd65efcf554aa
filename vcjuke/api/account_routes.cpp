#include "api/account_routes.h"

#include "api/login_throttle.h"
#include "core/global_state.h"
#include "core/log.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "model/user.h"

namespace vcjuke {

namespace {

static_assert(kMaxLoggedRequestChars >= kMaxUserNameChars,
              "a failed login with a name an account may have is logged whole");

// Login bodies are a few hundred bytes; anything much larger is refused
// before it is held in memory.
constexpr std::uint64_t kMaxLoginBodyBytes = 64 * 1024;

void WriteNotAcceptable(router::ResponseWriter& w, std::string_view error) {
    WriteJsonBody(w, toJSON(false, 406, error));
}

// The user name and bot of a valid "sso" transit token: young enough, of an
// existing bot, and signed for single sign-on. Anything else is ignored.
std::optional<UserSession> AcceptedTransitToken(const std::string& text) {
    auto session = DecodeToken(text);
    if (!session) return std::nullopt;
    const std::int64_t now = UnixNow();
    if (!TransitLifetimeValid(session->Timestamp, now)) return std::nullopt;
    if (!Global().FindBot(session->BotId)) return std::nullopt;
    if (!VerifyTransitSignature(*session, ConfiguredSigningKey(), TransitPurpose::SingleSignOn,
                                now)) {
        return std::nullopt;
    }
    return session;
}

}  // namespace

void apiLogin(router::ResponseWriter& w, router::Request& r, const router::Params&) {
    std::error_code ec;
    std::optional<std::string> body = ReadBodyToString(r, kMaxLoginBodyBytes, ec);
    if (!body) return WriteNotAcceptable(w, ec.message());

    LoginRequest request;
    if (auto error = jsonex::Unmarshal(*body, request)) {
        return WriteNotAcceptable(w, error->message);
    }

    bool singleSignOn = false;
    if (request.TransitToken) {
        if (auto transit = AcceptedTransitToken(*request.TransitToken)) {
            request.Username = transit->Username;
            request.Password = std::string();
            request.BotId = transit->BotId;
            singleSignOn = true;
        }
    }
    if (!request.Username || !request.Password || !request.BotId) {
        return WriteNotAcceptable(w, "'username' or 'password' not set");
    }

    std::shared_ptr<Bot> bot = Global().FindBot(*request.BotId);
    if (!bot) bot = Global().FindBotByAlias(*request.BotId);
    if (!bot) return WriteStatusReply(w, 403);

    const bool skipPassword = singleSignOn || RequestCarriesAdminToken(r);
    // Only password guesses are limited; the account is the bot and name.
    // A copy: the remote address is a temporary text.
    const std::string address(AddressWithoutPort(r.RemoteAddress()));
    const std::string& name = *request.Username;
    LoginThrottle& throttle = SharedLoginThrottle();
    if (!skipPassword) {
        if (auto wait = throttle.Check(address, bot->Id, name)) {
            w.Header().Set("Retry-After", std::to_string(wait->count()));
            return WriteStatusReply(w, 429);
        }
    }
    std::optional<std::string> userId =
        bot->AuthorizeUser(*request.Username, *request.Password, skipPassword);
    if (!userId) {
        const LoginThrottle::FailureReport report =
            skipPassword ? LoginThrottle::FailureReport{} : throttle.Failed(address, bot->Id, name);
        // Anyone may fail with names as long as the body: cut, but a name
        // an account can have is logged whole.
        if (report.logAttempt) {
            bot->Logf(LOG_INFO, "LOGIN [%s] FAIL", LoggedRequestText(name).c_str());
        }
        if (report.summary) bot->Log(LOG_WARN, *report.summary);
        return WriteStatusReply(w, 401);
    }
    if (!skipPassword) throttle.Succeeded(address, bot->Id, name);
    std::optional<User> user = bot->GetUserById(*userId);
    if (!user) {
        LogLine("Could not get user!!!");
        return WriteJsonBody(w, toJSON(false, 500, "Could not get user"));
    }
    if (!User::HasPrivilege(&*user, PRIV_LOGIN)) return WriteStatusReply(w, 403);

    UserSession session;
    session.Id = user->Id;
    session.BotId = bot->Id;
    session.Username = *request.Username;
    session.Timestamp = UnixNow();
    Sign(session, ConfiguredSigningKey());

    LoginResponse response{EncodeToken(session), bot->Id};
    bot->Logf(LOG_INFO, "LOGIN [%s] OK", request.Username->c_str());
    bot->TouchUserLogin(user->Id);
    WriteStandardJson(w, response);
}

void apiRefresh(router::ResponseWriter&, router::Request&, const router::Params&) {}

void apiLogout(router::ResponseWriter&, router::Request&, const router::Params&) {}

void apiCurrentUser(router::ResponseWriter& w, AuthenticatedRequest& r) {
    WriteViewJson(w, r.SessionUser);
}

void apiDefaultBotId(router::ResponseWriter& w, router::Request&, const router::Params&) {
    BotIdAnswer answer;
    auto bots = Global().AllBots();
    if (bots.size() == 1) answer.DefaultBotId = bots.front()->Id;
    WriteStandardJson(w, answer);
}

}  // namespace vcjuke
