// The frame of the chat command interpreter: open commands, sender lookup,
// ignore settings, privilege tests and the dispatch order.
#include "chat/chat_interpreter.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "chat/chat_commands.h"
#include "chat/chat_text.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "model/chat_command.h"

namespace vcjuke {

namespace {

// Matched whole (FullMatch) with RE2, whose time grows only with the length
// of the message and which never recurses per character, so a huge message
// costs time and no stack. Bytes, not UTF-8: '.' takes any byte but a line
// feed, as users expect of a one-line command.
class ChatPattern {
public:
    explicit ChatPattern(const char* pattern) : re_(pattern, bytewise()) {}
    const RE2& re() const { return re_; }

private:
    static RE2::Options bytewise() {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        return options;
    }
    RE2 re_;
};

struct Patterns {
    ChatPattern reg{"!register ([^\\s]+)"};
    ChatPattern password{"!pass(word)? (.+)"};
    ChatPattern ping{"!ping"};
    ChatPattern ttsurl{"!ttsurl (.+)"};
    ChatPattern search{"!s(earch)? (.+)"};
    ChatPattern queue{"!q(ueue)? (.+)"};
    ChatPattern queuenext{"!q(ueue)?n(ext)? (.+)"};
    ChatPattern say{"!say (.+)"};
    ChatPattern sayex{"!sayex (.+) (.+)"};
    ChatPattern yt{"!yt (.+)"};
    ChatPattern ytdl{"!ytdl (.+)"};
    ChatPattern stream{"!stream (.+)"};
    ChatPattern next{"!next"};
    ChatPattern shuffle{"!shuffle"};
    ChatPattern repeat{"!repeat"};
    ChatPattern prev{"!prev(ious)?"};
    ChatPattern stop{"!stop"};
    ChatPattern playlist{"!playlist (.+)"};
    ChatPattern vol{"!vol(ume)? (up|down|dn|[0-9]+)"};
    ChatPattern play{"!p(lay)? (.+)"};
};

// Compiled once at start, before the first chat message.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}
[[maybe_unused]] const Patterns& kCompiledAtStart = patterns();

// The groups of a match, numbered as in the pattern (index 0 unused); an
// optional group that took no part is empty.
using Groups = std::vector<std::string>;

bool matches(const std::string& message, const ChatPattern& pattern, Groups* groups = nullptr) {
    const RE2& re = pattern.re();
    if (!groups) return RE2::FullMatch(message, re);
    const int count = re.NumberOfCapturingGroups();
    Groups found(static_cast<size_t>(count) + 1);
    std::vector<RE2::Arg> args;
    std::vector<const RE2::Arg*> arg_list;
    args.reserve(static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i) args.emplace_back(&found[static_cast<size_t>(i)]);
    for (const RE2::Arg& arg : args) arg_list.push_back(&arg);
    if (!RE2::FullMatchN(message, re, arg_list.data(), count)) return false;
    *groups = std::move(found);
    return true;
}

// Steps 6 to 8 for a known sender; returns once the message is handled.
void dispatch(const chat::Context& c, Bot::AuthType auth) {
    const auto& p = patterns();
    const std::string& m = c.cmd.Message;
    const User* u = c.user();
    Groups g;

    bool ignore_server, ignore_private, ignore_channel;
    std::string tts_url;
    {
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
    if (c.cmd.Mode < kChatModePrivate || c.cmd.Mode > kChatModeServer)
        return c.logChat("Ignored (Mode)");

    if (auth == Bot::AUTH_UID && matches(m, p.password, &g)) return chat::Password(c, g[2]);
    if (matches(m, p.ping)) return chat::Ping(c);
    if (User::HasPrivilege(u, PRIV_EDITBOT)) {
        if (m == "!mode 1") return chat::SetMode(c, 1);
        if (m == "!mode 0") return chat::SetMode(c, 0);
        if (m == "!subchan") return chat::SubscribeChannel(c, true);
        if (m == "!unsubchan") return chat::SubscribeChannel(c, false);
        if (matches(m, p.ttsurl, &g)) return chat::SetTtsUrl(c, g[1]);
    }
    if ((User::HasPrivilege(u, PRIV_PLAYBACK) || User::HasPrivilege(u, PRIV_ENQUEUE)) &&
        matches(m, p.search, &g))
        return chat::Search(c, g[2]);
    if (User::HasPrivilege(u, PRIV_ENQUEUE) && matches(m, p.queue, &g))
        return chat::Queue(c, g[2], false);
    if (User::HasPrivilege(u, PRIV_ENQUEUENEXT) && matches(m, p.queuenext, &g))
        return chat::Queue(c, g[3], true);
    if (!User::HasPrivilege(u, PRIV_PLAYBACK)) return c.logChat("NOTFOUND/NOPRIV");

    if (!tts_url.empty() && matches(m, p.say, &g)) return chat::Say(c, std::nullopt, g[1]);
    if (!tts_url.empty() && matches(m, p.sayex, &g)) return chat::Say(c, g[1], g[2]);
    if (User::HasPrivilege(u, PRIV_UPLOAD_FILE)) {
        if (matches(m, p.yt, &g)) return chat::Download(c, g[1], /*play_once=*/true);
        if (matches(m, p.ytdl, &g)) return chat::Download(c, g[1], /*play_once=*/false);
    }
    if (matches(m, p.stream, &g)) return chat::Stream(c, g[1]);
    if (matches(m, p.next)) return chat::Next(c);
    if (matches(m, p.shuffle)) return chat::ToggleShuffle(c);
    if (matches(m, p.repeat)) return chat::ToggleRepeat(c);
    if (matches(m, p.prev)) return chat::Previous(c);
    if (matches(m, p.stop)) return chat::StopPlayback(c);
    if (matches(m, p.playlist, &g)) return chat::StartPlaylist(c, g[1]);
    if (matches(m, p.vol, &g)) return chat::Volume(c, g[2]);
    if (matches(m, p.play, &g)) return chat::PlayFound(c, g[2]);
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
    if (m.empty() || m[0] != '!') return;
    chat::Context c{bot, instance.shared_from_this(), cmd, effects, std::nullopt};

    if (m == "!info" || m == "!help") return chat::Greet(c);
    if (m == "!sub") return effects->ClientSubscribe(cmd.ID, true);
    if (m == "!unsub") return effects->ClientSubscribe(cmd.ID, false);
    if (m == "!playing") return chat::Playing(c);

    auto [user, auth] = bot.GetUserByHWID(cmd.UID, &cmd.Groups);
    Groups g;
    if (!user) {
        if (matches(m, patterns().reg, &g)) return chat::Register(c, g[1]);
        bot.Logf(LOG_INFO, "CHAT %lld [%s] < %s > Command ignored, user unknown.",
                 static_cast<long long>(cmd.Mode), cmd.Nick.c_str(), RedactChatMessage(m).c_str());
        return;
    }
    c.sender = std::move(user);
    if (matches(m, patterns().reg)) {
        c.reply("You are already registered as " + c.sender->Name);
        return;
    }
    dispatch(c, auth);
}

}  // namespace vcjuke
