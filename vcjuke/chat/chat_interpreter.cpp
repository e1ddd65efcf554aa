// The frame of the chat command interpreter: open commands, sender lookup,
// ignore settings, privilege tests and the dispatch order.
#include "chat/chat_interpreter.h"

#include <string>
#include <vector>

#include "chat/chat_commands.h"
#include "chat/chat_patterns.h"
#include "chat/chat_text.h"
#include "core/log.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "model/chat_command.h"

namespace vcjuke {

namespace {

// Compiled at start: a pattern that does not compile ends the program there,
// not at the first chat message.
[[maybe_unused]] const ChatPatterns& kCompiledAtStart = ChatCommandPatterns();

// Steps 6 to 8 for a known sender; returns once the message is handled.
void dispatch(const chat::Context& c, Bot::AuthType auth) {
    // The first branch that matches handles the message and returns. The order carries the rights:
    // commands open to senders without playback rights stand before the playback gate, and what no
    // branch takes ends in a NOTFOUND/NOPRIV log line.
    const auto& p = ChatCommandPatterns();
    const std::string& m = c.cmd.Message;
    const User* u = c.user();
    ChatGroups g;

    bool ignore_server, ignore_private, ignore_channel;
    std::string tts_url;
    {
        // The settings are copied under the lock, which is released at the closing brace, so the
        // replies and commands below run without this function holding it.
        std::lock_guard lock(c.instance->MutexInstance);
        ignore_server = c.instance->IgnoreChatServer;
        ignore_private = c.instance->IgnoreChatPrivate;
        ignore_channel = c.instance->IgnoreChatChannel;
        tts_url = c.instance->TTSExternalURL;
    }
    if (c.cmd.Mode == kChatModeServer && ignore_server) {
        c.reply("I'm not allowed to listen to commands on the server chat, sorry.");
        return c.logChat("Ignored (Server)");
    }
    if (c.cmd.Mode == kChatModePrivate && ignore_private) {
        c.reply("I'm not allowed to listen to commands via private message, sorry.");
        return c.logChat("Ignored (Priv)");
    }
    if (c.cmd.Mode == kChatModeChannel && ignore_channel) {
        c.reply("I'm not allowed to listen to commands on the channel chat, sorry.");
        return c.logChat("Ignored (Channel)");
    }
    // Keeps an unknown mode from slipping past the three ignore settings above; it gets a log line
    // but no reply.
    if (c.cmd.Mode < kChatModePrivate || c.cmd.Mode > kChatModeServer)
        return c.logChat("Ignored (Mode)");

    // For a sender whose lookup gave anything but AUTH_UID, a password message runs on down the
    // chain and is logged as NOTFOUND/NOPRIV. Group 1 is the optional "word", so "!pass abc" and
    // "!password abc" both give g[2] = "abc".
    if (auth == Bot::AUTH_UID && MatchesChatPattern(m, p.password, &g))
        return chat::Password(c, g[2]);
    if (MatchesChatPattern(m, p.ping)) return chat::Ping(c);
    if (User::HasPrivilege(u, PRIV_EDITBOT)) {
        if (m == "!mode 1") return chat::SetMode(c, 1);
        if (m == "!mode 0") return chat::SetMode(c, 0);
        if (m == "!subchan") return chat::SubscribeChannel(c, true);
        if (m == "!unsubchan") return chat::SubscribeChannel(c, false);
        if (MatchesChatPattern(m, p.ttsurl, &g)) return chat::SetTtsUrl(c, g[1]);
    }
    if ((User::HasPrivilege(u, PRIV_PLAYBACK) || User::HasPrivilege(u, PRIV_ENQUEUE)) &&
        MatchesChatPattern(m, p.search, &g))
        return chat::Search(c, g[2]);
    if (User::HasPrivilege(u, PRIV_ENQUEUE) && MatchesChatPattern(m, p.queue, &g))
        return chat::Queue(c, g[2], false);
    // Two optional groups precede the text, hence group 3: "!qn blue" leaves g[1] and g[2] empty
    // and sets g[3] to "blue". The queue pattern above cannot take it, since it wants a blank
    // right after "!q" or "!queue".
    if (User::HasPrivilege(u, PRIV_ENQUEUENEXT) && MatchesChatPattern(m, p.queuenext, &g))
        return chat::Queue(c, g[3], true);
    if (!User::HasPrivilege(u, PRIV_PLAYBACK)) return c.logChat("NOTFOUND/NOPRIV");

    // Without a speech address both speech commands fall through to the final log line, just as
    // with a missing right.
    if (!tts_url.empty() && MatchesChatPattern(m, p.say, &g))
        return chat::Say(c, std::nullopt, g[1]);
    if (!tts_url.empty() && MatchesChatPattern(m, p.sayex, &g)) return chat::Say(c, g[1], g[2]);
    if (User::HasPrivilege(u, PRIV_UPLOAD_FILE)) {
        if (MatchesChatPattern(m, p.yt, &g)) return chat::Download(c, g[1], /*play_once=*/true);
        if (MatchesChatPattern(m, p.ytdl, &g)) return chat::Download(c, g[1], /*play_once=*/false);
    }
    if (MatchesChatPattern(m, p.stream, &g)) return chat::Stream(c, g[1]);
    if (MatchesChatPattern(m, p.next)) return chat::Next(c);
    if (MatchesChatPattern(m, p.shuffle)) return chat::ToggleShuffle(c);
    if (MatchesChatPattern(m, p.repeat)) return chat::ToggleRepeat(c);
    if (MatchesChatPattern(m, p.prev)) return chat::Previous(c);
    if (MatchesChatPattern(m, p.stop)) return chat::StopPlayback(c);
    if (MatchesChatPattern(m, p.playlist, &g)) return chat::StartPlaylist(c, g[1]);
    // For "!volume 30" g[1] is "ume" and g[2] is "30"; the number is not range checked here.
    if (MatchesChatPattern(m, p.vol, &g)) return chat::Volume(c, g[2]);
    if (MatchesChatPattern(m, p.play, &g)) return chat::PlayFound(c, g[2]);
    c.logChat("NOTFOUND/NOPRIV");
}

}  // namespace

void HandleChatCommand(Bot& bot, const std::shared_ptr<BotInstance>& instance,
                       const ChatCommand& cmd) {
    InterpretChatCommand(bot, *instance, cmd, MakeInstanceChatEffects(*instance));
}

void InterpretChatCommand(Bot& bot, BotInstance& instance, const ChatCommand& cmd,
                          const std::shared_ptr<ChatEffects>& effects) {
    const std::string& m = cmd.Message;
    // Ordinary chat ends here without a reply or a log line.
    if (m.empty() || m[0] != '!') return;
    // The context only refers to bot and cmd but shares ownership of instance and effects, so
    // detached work must copy what it needs from cmd.
    chat::Context c{bot, instance.shared_from_this(), cmd, effects, std::nullopt};

    // These four commands run before the user lookup, so they work for anyone whatever the ignore
    // settings say, and the sender in the context is still empty.
    if (m == "!info" || m == "!help") return chat::Greet(c);
    if (m == "!sub") return effects->ClientSubscribe(cmd.ID, true);
    if (m == "!unsub") return effects->ClientSubscribe(cmd.ID, false);
    if (m == "!playing") return chat::Playing(c);

    auto [user, auth] = bot.GetUserByHWID(cmd.UID, &cmd.Groups);
    ChatGroups g;
    if (!user) {
        // Only an unknown sender can register. The name may hold no whitespace: "!register a b"
        // does not match and is logged as ignored.
        if (MatchesChatPattern(m, ChatCommandPatterns().reg, &g)) return chat::Register(c, g[1]);
        // A stranger's text: cut like any text from someone unknown.
        bot.Logf(LOG_INFO, "CHAT %lld [%s] < %s > Command ignored, user unknown.",
                 static_cast<long long>(cmd.Mode), LoggedRequestText(cmd.Nick).c_str(),
                 LoggedRequestText(RedactChatMessage(m)).c_str());
        return;
    }
    c.sender = std::move(user);
    // Tested ahead of dispatch, so a known user gets this answer even on a kind of chat the
    // instance ignores.
    if (MatchesChatPattern(m, ChatCommandPatterns().reg)) {
        c.reply("You are already registered as " + c.sender->Name);
        return;
    }
    dispatch(c, auth);
}

}  // namespace vcjuke
