// The chat commands by family: greeting, accounts and instance settings;
// library search, queue and play; playback control; speech and streams.
#include "chat/chat_commands.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "chat/chat_text.h"
#include "core/log.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "instance/dl_job.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "util/text_case.h"
#include "util/url_check.h"

namespace vcjuke {

namespace chat {

namespace {

constexpr const char* kGreeting =
    "Hello, I'm the [URL=https://melodrift.invalid/]HW3Tunedeck Bot[/URL]. At your service.";
constexpr const char* kNothingFound = "Sorry, nothing found.";
// Each match is sent as a chat message of its own, so this also bounds the messages of one search.
constexpr size_t kSearchReplies = 5;

// The title is passed in because Search falls back to the file name, while the other callers use
// the item's Title as it is.
std::string label(const MediaInfo& item, const std::string& title) {
    return item.ShortId() + " [COLOR=#996633]" + item.Artist + "[/COLOR] " + title;
}

// What the queue and play commands take: a short id first, then the first
// item whose search text holds the query.
struct Found {
    // Null when nothing matched. The shared pointer keeps the item alive after lookUp has released
    // the bot's lock.
    std::shared_ptr<MediaInfo> item;
    bool by_short_id = false;
};

Found lookUp(Bot& bot, const std::string& text) {
    const std::string query = LowerCase(text);
    std::lock_guard lock(bot.Lock);
    // Only a query of exactly six characters can be a short id. The whole library is tried for it
    // first, so an id wins over an earlier item whose search text happens to hold the same six
    // characters; without a hit the query is used as plain text.
    if (query.size() == 6)
        for (const auto& item : bot.Files)
            if (item->ShortId() == query) return {item, true};
    // The first match in library order wins. An empty query matches at position 0 of whatever text
    // comes first, so it yields the first file.
    for (const auto& item : bot.Files)
        if (item->SearchRef.find(query) != std::string::npos) return {item, false};
    return {};
}

// "[URL]" and "[/URL]": the voice chat's wrapping of a typed link.
std::string stripUrlTags(std::string url) {
    // Only the upper-case tags are removed: "[URL]x[/URL]" becomes "x", and a link without tags
    // passes unchanged.
    return ReplaceAll(ReplaceAll(std::move(url), "[URL]", ""), "[/URL]", "");
}

// Needs a count of at least 1, since count - 1 would wrap round for 0; StartPlaylist returns
// earlier for an empty playlist. Both bounds are inclusive, so 3 entries give 0, 1 or 2. Each
// thread has its own generator and needs no lock.
int64_t randomIndex(size_t count) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return static_cast<int64_t>(std::uniform_int_distribution<size_t>(0, count - 1)(random));
}

}  // namespace

// Works without an account too: the name is then empty. The message passes through
// RedactChatMessage before it reaches the log.
void Context::logChat(const std::string& status) const {
    instance->Logf(LOG_INFO, "CHAT %lld [%s @ %s] < %s > / %s", static_cast<long long>(cmd.Mode),
                   sender ? sender->Name.c_str() : "", cmd.Nick.c_str(),
                   LoggedUserText(RedactChatMessage(cmd.Message)).c_str(), status.c_str());
}

std::string Context::senderLabel() const {
    return (sender ? sender->Name : std::string()) + " @" + cmd.Nick;
}

// --- greeting, accounts, instance settings ---

void Greet(const Context& c) {
    c.reply(kGreeting);
}

void Playing(const Context& c) {
    std::lock_guard lock(c.instance->MutexInstance);
    auto track = c.instance->CurrentTrack;
    // With nothing playing the command ends without a reply.
    if (!c.instance->Playing || !track) return;
    std::string text = track->Artist + " - " + track->Title;
    // MutexInstance is still held here, so the reply is handed to Detach instead of being sent in
    // place. The lambda owns copies of the text and the client id and does not use c.
    c.effects->Detach(
        [effects = c.effects, text, client = c.cmd.ID] { effects->Reply(text, client); });
}

void Register(const Context& c, const std::string& name) {
    User account;
    account.Name = name;  // AddUser applies the name rule of every path
    account.Privileges = 0;
    // The UID ties the account to the chat identity. It is tested before AddUser in the condition
    // below, so an empty one gets the failure reply without AddUser being called.
    account.HWUid = c.cmd.UID;
    // Without a unique identity the account could never be recognised.
    bool ok = !c.cmd.UID.empty() && c.bot.AddUser(std::move(account), User{});
    if (ok)
        c.reply("User created, use !password <password> to set your password.");
    else
        c.reply(
            "Sorry, registration failed. Maybe you are already registered or the username is "
            "already taken.");
    // Anyone in the voice chat may try: their texts are cut.
    c.instance->Logf(LOG_INFO, "CHAT %lld [%s] < %s > Registration %s",
                     static_cast<long long>(c.cmd.Mode), LoggedRequestText(c.cmd.Nick).c_str(),
                     LoggedRequestText(RedactChatMessage(c.cmd.Message)).c_str(),
                     ok ? "succeeded" : "failed");
}

// Needs a sender with an account, as c.sender is dereferenced from the first call on.
void Password(const Context& c, const std::string& password) {
    UserPatch patch;
    patch.Password = password;
    auto error = c.bot.UpdateUser(c.sender->Id, patch, c.user());
    const char* status = "OK";
    if (error) {
        c.reply("Sorry, your password could not be updated.");
        status = "NOK";
    } else if (c.cmd.Mode == kChatModePrivate) {
        c.reply("Password updated.");
    } else {
        c.reply(
            "Password updated - however: you should have sent it as a private message so nobody "
            "else can see it.");
    }
    // Written here rather than through logChat, because the message text holds the new password.
    c.instance->Logf(LOG_INFO, "CHAT %lld [%s @ %s] Password updated. / %s",
                     static_cast<long long>(c.cmd.Mode), c.sender->Name.c_str(), c.cmd.Nick.c_str(),
                     status);
}

void Ping(const Context& c) {
    c.reply("PONG");
    c.logChat("OK");
}

void SetMode(const Context& c, uint32_t mode) {
    {
        std::lock_guard lock(c.instance->MutexInstance);
        c.instance->Mode = mode;
    }
    // Runs after the block above has released MutexInstance, with the new mode already stored.
    c.effects->ClientUpdateConfig();
}

void SubscribeChannel(const Context& c, bool subscribe) {
    c.effects->ChannelSubscribe(c.cmd.Channel, subscribe);
}

void SetTtsUrl(const Context& c, const std::string& url) {
    if (!ValidUrl(url)) return c.reply("Invalid URL.");
    {
        std::lock_guard lock(c.instance->MutexInstance);
        // Say copies this address under the same mutex, so it gets either the old or the new one
        // whole. A rejected URL leaves the old one in place.
        c.instance->TTSExternalURL = url;
    }
    c.reply("TTS-URL updated.");
    c.logChat("OK");
}

// --- library search, queue and play ---

void Search(const Context& c, const std::string& text) {
    const std::string query = LowerCase(text);
    // The labels are collected under the bot's lock and sent after it is released, so sending does
    // not block other users of the library.
    std::vector<std::string> labels;
    {
        std::lock_guard lock(c.bot.Lock);
        for (const auto& item : c.bot.Files) {
            if (item->SearchRef.find(query) == std::string::npos) continue;
            labels.push_back(label(*item, item->Title.empty() ? item->FileName : item->Title));
            if (labels.size() == kSearchReplies) break;
        }
    }
    if (labels.empty()) return c.reply(kNothingFound);
    for (const auto& l : labels) c.reply(l);
}

void Queue(const Context& c, const std::string& text, bool next) {
    Found found = lookUp(c.bot, text);
    if (!found.item) return c.reply(kNothingFound);
    const char* action = next ? "QUEUE-PREPEND" : "QUEUE-APPEND";
    // Only the item's UUID is handed on; a false result is answered as a full queue.
    bool queued = next ? c.effects->PrependToQueue(found.item->UUID)
                       : c.effects->AddToQueue(found.item->UUID);
    if (!queued) {
        c.reply("Sorry, the queue is full.");
        c.instance->Logf(LOG_INFO, "%s [%s] NOK", action, c.senderLabel().c_str());
        return;
    }
    c.reply(std::string(next ? "Enqueued (next) " : "Enqueued ") +
            label(*found.item, found.item->Title));
    c.instance->Logf(LOG_INFO, "%s [%s] OK", action, c.senderLabel().c_str());
}

void PlayFound(const Context& c, const std::string& text) {
    Found found = lookUp(c.bot, text);
    if (!found.item) return c.reply(kNothingFound);
    // An item named by its short id is played without a reply or a log line from here. One found
    // by text gets both, but only if Play succeeds.
    if (found.by_short_id) {
        c.effects->Play(found.item, c.user());
        return;
    }
    if (!c.effects->Play(found.item, c.user())) return;
    c.instance->Logf(LOG_INFO, "PLAY [%s] OK", c.senderLabel().c_str());
    c.reply("Playing " + label(*found.item, found.item->Title));
}

// --- playback control ---

void Next(const Context& c) {
    c.effects->PlayNext();
    c.logChat("OK");
}

void ToggleShuffle(const Context& c) {
    {
        // Reading and writing the flag under one lock makes two simultaneous toggles cancel out
        // instead of one getting lost.
        std::lock_guard lock(c.instance->MutexInstance);
        c.instance->Shuffle = !c.instance->Shuffle;
    }
    c.logChat("OK");
}

void ToggleRepeat(const Context& c) {
    {
        std::lock_guard lock(c.instance->MutexInstance);
        c.instance->Repeat = !c.instance->Repeat;
    }
    c.logChat("OK");
}

void Previous(const Context& c) {
    c.effects->PlayPrevious();
    c.logChat("OK");
}

void StopPlayback(const Context& c) {
    c.effects->Stop();
    c.logChat("OK");
}

void StartPlaylist(const Context& c, const std::string& name) {
    auto playlist = c.bot.PlaylistByName(name);
    // An unknown name and an empty playlist both count as 0 and end in the same NOK log line,
    // without a chat reply.
    size_t count = playlist ? playlist->EntriesSnapshot().size() : 0;
    if (count == 0) return c.logChat("NOK");
    bool shuffle;
    {
        // The flag is copied so that the mutex is free again before playback is started.
        std::lock_guard lock(c.instance->MutexInstance);
        shuffle = c.instance->Shuffle;
    }
    int64_t index = shuffle ? randomIndex(count) : 0;
    c.logChat(c.effects->PlaylistPlayById(playlist, index, c.user()) ? "OK" : "NOK");
}

void Volume(const Context& c, const std::string& arg) {
    c.logChat("OK");
    const std::string a = LowerCase(arg);
    // The mixer reads the volume every tick without a lock: one atomic
    // store; concurrent changes of the volume are serialised by MutexInstance.
    {
        std::lock_guard lock(c.instance->MutexInstance);
        // Starting from the current volume means that an argument which cannot be read stores the
        // same value again.
        int64_t volume = c.instance->VolumeNow();
        if (a == "dn" || a == "down") {
            // Steps of 5 stop at the ends of the range: 3 goes down to 0, not -2, and 98 goes up
            // to 100.
            volume = std::max<int64_t>(volume - 5, 0);
        } else if (a == "up") {
            volume = std::min<int64_t>(volume + 5, 100);
        } else {
            int64_t value = 0;
            // The whole argument must be a number: "50" sets 50, "150" is clamped to 100 and "-5"
            // to 0. "50%" leaves a rest, "+5" is not accepted by from_chars, and a number too
            // large for 64 bits sets ec, so these change nothing.
            auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), value);
            if (ec == std::errc() && end == a.data() + a.size())
                volume = std::clamp<int64_t>(value, 0, 100);
        }
        c.instance->SetVolume(volume);
    }
    c.effects->UpdateVolume();
}

// --- speech and streams ---

void Say(const Context& c, const std::optional<std::string>& locale, const std::string& text) {
    // The lambda takes copies of what it needs and so does not depend on c, which may be gone when
    // it runs.
    c.effects->Detach([instance = c.instance, effects = c.effects, sender = c.sender, locale,
                       text] {
        std::string address, default_locale;
        {
            // Both settings are read together under the mutex, which is released before the
            // address is built and played.
            std::lock_guard lock(instance->MutexInstance);
            address = instance->TTSExternalURL;
            default_locale = instance->TTSDefaultLocale;
        }
        // A locale typed by the user is escaped for the query, while the configured default is
        // used as stored.
        address =
            SpeechAddress(std::move(address), locale ? QueryEscape(*locale) : default_locale, text);
        auto speech = std::make_shared<MediaInfo>();
        speech->Type = kMediaTypeUrl;
        speech->Path = address;
        speech->Ephemeral = true;
        // The pointer refers to the lambda's own copy of the sender; it is null for a speaker
        // without an account.
        effects->Play(speech, sender ? &*sender : nullptr);
    });
    // Logged at once, so this OK does not wait for the outcome of Play.
    c.logChat("OK");
}

void Stream(const Context& c, const std::string& typed) {
    // Tested before the URL is looked at, so attempts with a bad link pass through AccountAction
    // too. A refusal is logged but not answered in the chat.
    if (!c.effects->AccountAction()) {
        c.instance->Log(LOG_NOTICE, "Ignored command due to throtteling.");
        return;
    }
    const std::string url = stripUrlTags(typed);
    // Comes before ValidUrl, so such a link gets the ban reply even when it is not a valid URL.
    if (url.find("twitch.") != std::string::npos) {
        c.instance->Log(LOG_INFO, "Blocked twitch");
        return c.reply("Sorry, that URL is banned.");
    }
    if (!ValidUrl(url)) return c.reply("Invalid URL.");
    c.instance->Log(LOG_DEBUG, "Stream", LoggedUserText(url));
    // The player writes the chat log line once it knows the outcome; it gets
    // its own copy of the command, which outlives this call.
    auto cmd = std::make_shared<ChatCommand>(c.cmd);
    // shared_from_this keeps the bot alive until the lambda is done; it throws unless the bot is
    // already owned by a shared_ptr.
    c.effects->Detach([bot = c.bot.shared_from_this(), instance = c.instance, effects = c.effects,
                       sender = c.sender, cmd, url] {
        auto stream = std::make_shared<MediaInfo>();
        stream->Type = kMediaTypeUrl;
        stream->Path = url;
        stream->Title = url;
        bool ok = effects->Play(stream, sender ? &*sender : nullptr);
        // A new Context is built from what the lambda owns, so that logChat can be used after the
        // original call has ended.
        Context later{*bot, instance, *cmd, effects, sender};
        later.logChat(ok ? "OK" : "NOK");
    });
}

void Download(const Context& c, const std::string& typed, bool play_once) {
    if (!c.effects->AccountAction()) {
        c.instance->Log(LOG_NOTICE, "Ignored command due to throtteling.");
        return;
    }
    const std::string url = stripUrlTags(typed);
    if (!ValidUrl(url)) return c.reply("Invalid URL.");
    // Needs a sender with an account, as c.sender is dereferenced here without a test.
    const JobSession session{*c.sender, c.sender->Name};
    DLJobAdded added = c.bot.AddChatDLJob(url, session, c.instance, play_once);
    // Tested before ok() so that disabled downloads get a reply of their own; the remaining
    // failures are all answered as an invalid URL.
    if (added.admission == DLJobAdmission::kDownloadsDisallowed)
        return c.reply("Sorry, downloads are disabled on this bot.");
    if (!added.ok()) return c.reply("Invalid URL.");
    // Sent once the job is accepted, not when the download has finished.
    c.reply("Downloading " + url);
    c.logChat("OK");
}

}  // namespace chat
}  // namespace vcjuke
