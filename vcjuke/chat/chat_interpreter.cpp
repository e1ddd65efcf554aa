// The frame of the chat command interpreter: open commands, sender lookup,
// ignore settings, privilege tests and the dispatch order.
#include "chat/chat_interpreter.h"

#include <regex>

#include "chat/chat_commands.h"
#include "chat/chat_text.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "model/chat_command.h"

namespace vcjuke {

namespace {

// Anchored at both ends (regex_match). '.' of the usual syntax is written
// [^\n] and \s as [ \t\n\f\r], so line breaks behave as users expect.
struct Patterns {
    std::regex reg{"!register ([^ \t\n\f\r]+)"};
    std::regex password{"!pass(word)? ([^\n]+)"};
    std::regex ping{"!ping"};
    std::regex ttsurl{"!ttsurl ([^\n]+)"};
    std::regex search{"!s(earch)? ([^\n]+)"};
    std::regex queue{"!q(ueue)? ([^\n]+)"};
    std::regex queuenext{"!q(ueue)?n(ext)? ([^\n]+)"};
    std::regex say{"!say ([^\n]+)"};
    std::regex stream{"!stream ([^\n]+)"};
    std::regex next{"!next"};
    std::regex shuffle{"!shuffle"};
    std::regex repeat{"!repeat"};
    std::regex prev{"!prev(ious)?"};
    std::regex stop{"!stop"};
    std::regex playlist{"!playlist ([^\n]+)"};
    std::regex vol{"!vol(ume)? (up|down|dn|[0-9]+)"};
    std::regex play{"!p(lay)? ([^\n]+)"};
};

// Compiled once at start: a pattern that does not compile ends the program
// there, not at the first chat message.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}
[[maybe_unused]] const Patterns& kCompiledAtStart = patterns();

bool matches(const std::string& message, const std::regex& pattern, std::smatch* groups = nullptr) {
    std::smatch unused;
    return std::regex_match(message, groups ? *groups : unused, pattern);
}

// "!sayex <locale> <text>": the locale runs to the last blank that still
// leaves a text behind it, as the greedy pattern "!sayex (.+) (.+)" splits.
// Done by hand: that pattern backtracks quadratically on long messages.
bool matchSayex(const std::string& message, std::string& locale, std::string& text) {
    static constexpr std::string_view kPrefix = "!sayex ";
    if (message.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    std::string_view rest = std::string_view(message).substr(kPrefix.size());
    if (rest.size() < 3 || rest.find('\n') != std::string_view::npos) return false;
    size_t blank = rest.rfind(' ', rest.size() - 2);
    if (blank == std::string_view::npos || blank == 0) return false;
    locale = std::string(rest.substr(0, blank));
    text = std::string(rest.substr(blank + 1));
    return true;
}

// Steps 6 to 8 for a known sender; returns once the message is handled.
void dispatch(const chat::Context& c, Bot::AuthType auth) {
    const auto& p = patterns();
    const std::string& m = c.cmd.Message;
    const User* u = c.user();
    std::smatch g;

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
    std::string locale, text;
    if (!tts_url.empty() && matchSayex(m, locale, text)) return chat::Say(c, locale, text);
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
    std::smatch g;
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
