/*
 * Hands a logged-in user a token for listening and later streams an instance's audio to whoever
 * presents it. The stream route has no auth wrapper, so apiInstanceStream does its own checks from
 * the token: age, bot, signature, then instance. The serving thread stays inside Run until
 * listening ends.
 */
#include "api/stream_routes.h"

#include <string>

#include "api/session_token.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "http/reply.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "webstream/web_stream.h"

namespace vcjuke {

void apiInstanceStreamToken(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (!User::HasPrivilege(&r.SessionUser, PRIV_LOGIN)) {
        r.Instance->Log(LOG_DEBUG, "User may not get a stream token", r.Session.Username);
        return WriteStatusReply(w, 403);
    }
    UserSession stream = r.Session;
    // The time must be set before signing because the signature covers it; SignTransit then
    // replaces the signature copied from the session.
    stream.Timestamp = UnixNow();
    SignTransit(stream, ConfiguredSigningKey(), TransitPurpose::Stream);
    const std::string token = EncodeToken(stream);
    if (token.empty()) return WriteStatusReply(w, 500);  // could not be encoded
    WriteJsonBody(w, TransitTokenReply(token));
}

void apiInstanceStream(router::ResponseWriter& w, router::Request&, const router::Params& ps) {
    if (!Config().EnableWebStream) return WriteStatusReply(w, 404);
    const std::optional<UserSession> token = DecodeToken(ps.ByName("token"));
    const std::int64_t now = UnixNow();
    if (!token || !TransitLifetimeValid(token->Timestamp, now)) return WriteStatusReply(w, 403);
    const std::shared_ptr<Bot> bot = Global().FindBot(token->BotId);
    if (!bot) return WriteStatusReply(w, 403);
    // Checked ahead of the instance lookup, so a token with a wrong signature gets 403 whether or
    // not the instance exists.
    if (!VerifyTransitSignature(*token, ConfiguredSigningKey(), TransitPurpose::Stream, now)) {
        return WriteStatusReply(w, 403);
    }
    // This shared pointer keeps the instance object alive for the whole stream, even if the bot
    // drops it meanwhile.
    const std::shared_ptr<BotInstance> instance =
        bot->FindInstance(std::string(ps.ByName("instanceId")));
    if (!instance || !instance->WebStream) return WriteStatusReply(w, 404);

    w.Header().Set("Content-Type", "audio/ogg; codecs=opus");
    webstream::ListenerRegistration listening(instance->WebStream, w);
    instance->Log(LOG_INFO, "Streaming");
    listening.Run();
    instance->Log(LOG_INFO, "End Streaming");
}

void RegisterStreamRoutes(router::Router& r) {
    r.POST("/api/v1/bot/i/:instanceId/streamToken", auth(instance(apiInstanceStreamToken)));
    r.GET("/api/v1/bot/i/:instanceId/stream/:token", apiInstanceStream);
}

}  // namespace vcjuke
