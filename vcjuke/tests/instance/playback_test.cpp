// Playback control of a live instance: starts, stops, queue, playlist and
// idle advance, the action quota, seek, announcements and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "decoder/test_support.h"
#include "instance/instance_shutdown.h"
#include "model/user.h"
#include "playback_fixture.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;

class PlaybackTest : public PlaybackFixture {};

std::shared_ptr<MediaInfo> Item(const std::string& type, const std::string& path) {
    auto item = std::make_shared<MediaInfo>();
    item->Type = type;
    item->Path = path;
    return item;
}

TEST_F(PlaybackTest, QueueEntriesPlayInTurnThenNothing) {
    auto a = AddTrack("A");
    auto b = AddTrack("B");
    EXPECT_TRUE(instance_->AddToQueue(a->UUID));  // idle: starts the first entry
    EXPECT_TRUE(instance_->AddToQueue(b->UUID));
    ASSERT_TRUE(WaitFor([&] { return Recent().size() == 2 && !instance_->Playing; }))
        << "recent: " << Recent().size();
    EXPECT_EQ(Recent(), (std::vector<std::string>{a->UUID, b->UUID}));
    EXPECT_TRUE(instance_->QueueSnapshot().empty());
    EXPECT_EQ(CurrentTrackId(), b->UUID);  // stays current after it ended
    EXPECT_TRUE(LogHas("Playing next from queue: " + b->UUID));
    EXPECT_TRUE(LogHas("Done playing"));
}

TEST_F(PlaybackTest, UnknownQueueEntryIsDroppedAndStartsNothing) {
    instance_->Playing = true;
    instance_->AddToQueue("no-such-item");
    instance_->Playing = false;
    EXPECT_FALSE(instance_->PlayQueueNext());
    EXPECT_TRUE(instance_->QueueSnapshot().empty());
}

// Entries that can never play (a folder, a file gone) are dropped on their
// turn and the advance goes on: they never hold up the entries behind them.
TEST_F(PlaybackTest, UnplayableQueueEntriesAreSkipped) {
    auto folder = AddMissingTrack();
    folder->Type = kMediaTypeFolder;
    folder->Path.clear();  // as the library makes folders
    auto missing = AddMissingTrack();
    auto a = AddTrack("A");
    instance_->PrependToQueue(missing->UUID);
    instance_->PrependToQueue(folder->UUID);
    EXPECT_TRUE(instance_->AddToQueue(a->UUID));  // idle: starts the head
    ASSERT_TRUE(WaitFor([&] { return Recent().size() == 1 && !instance_->Playing; }))
        << "recent: " << Recent().size();
    EXPECT_EQ(Recent(), std::vector<std::string>{a->UUID});
    EXPECT_TRUE(instance_->QueueSnapshot().empty());
}

TEST_F(PlaybackTest, PlaylistWithRepeatWrapsAroundAndStopLeavesIt) {
    auto a = AddTrack("A");
    auto b = AddTrack("B");
    auto list = AddPlaylist({a->UUID, b->UUID});
    instance_->Repeat = true;
    ASSERT_TRUE(instance_->PlaylistPlayById(list, 0, nullptr));
    ASSERT_TRUE(WaitFor([&] { return Recent().size() >= 3; }));
    auto recent = Recent();
    EXPECT_EQ(std::vector<std::string>(recent.begin(), recent.begin() + 3),
              (std::vector<std::string>{a->UUID, b->UUID, a->UUID}));
    EXPECT_TRUE(LogHas("Playing next from playlist: "));

    instance_->Stop();
    EXPECT_TRUE(instance_->CurrentPlaylist.empty());
    EXPECT_FALSE(instance_->HasRunTrack.has_value());
    // At most a start armed before the stop may still come; then nothing.
    std::this_thread::sleep_for(700ms);
    const std::size_t settled = Recent().size();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(Recent().size(), settled);
}

TEST_F(PlaybackTest, PlaylistEndWithoutRepeatFallsBackToTheIdleTrack) {
    auto a = AddTrack("A");
    auto idle = AddTrack("Idle", 2.0);
    auto list = AddPlaylist({a->UUID});
    instance_->IdleTrack = "track://" + idle->UUID;
    ASSERT_TRUE(instance_->PlaylistPlayById(list, 0, nullptr));
    ASSERT_TRUE(WaitFor([&] { return CurrentTrackId() == idle->UUID; }));
    EXPECT_TRUE(LogHas("Playing idle track"));
    EXPECT_EQ(instance_->CurrentPlaylistTrack, 1);  // kept past the end
}

TEST_F(PlaybackTest, IdleTrackMayBeAPlaylist) {
    auto a = AddTrack("A", 2.0);
    auto list = AddPlaylist({a->UUID});
    instance_->IdleTrack = "playlist://" + list->UUID;
    instance_->PlayDone();  // as the mixer does when the last track ended
    ASSERT_TRUE(WaitFor([&] { return CurrentTrackId() == a->UUID; }));
    EXPECT_EQ(instance_->CurrentPlaylist, list->UUID);
}

TEST_F(PlaybackTest, PlaylistPositionRules) {
    // Items that cannot be opened: each advance only moves the position.
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(AddMissingTrack()->UUID);
    auto list = AddPlaylist(ids);
    instance_->CurrentPlaylist = list->UUID;

    struct Case {
        bool repeat;
        bool shuffle;
        int64_t from;
        int64_t expected;  // -2: any position of the list
    } cases[] = {
        {false, false, 1, 2},   // next entry
        {false, false, 3, 4},   // past the end without repeat
        {true, false, 3, 0},    // wraps with repeat
        {false, false, -1, 0},  // after PlayPrevious at 0
        {false, true, 3, -2},   // shuffle picks any entry
    };
    for (const Case& c : cases) {
        instance_->Repeat = c.repeat;
        instance_->Shuffle = c.shuffle;
        instance_->CurrentPlaylistTrack = c.from;
        instance_->PlayDone();
        if (c.expected == -2) {
            EXPECT_GE(instance_->CurrentPlaylistTrack, 0);
            EXPECT_LT(instance_->CurrentPlaylistTrack, 4);
        } else {
            EXPECT_EQ(instance_->CurrentPlaylistTrack, c.expected)
                << "from " << c.from << " repeat " << c.repeat;
        }
    }

    // Shuffle reaches every entry, possibly the same one again.
    instance_->Shuffle = true;
    std::set<int64_t> seen;
    for (int i = 0; i < 200 && seen.size() < 4; ++i) {
        instance_->PlayDone();
        seen.insert(instance_->CurrentPlaylistTrack);
    }
    EXPECT_EQ(seen, (std::set<int64_t>{0, 1, 2, 3}));
}

TEST_F(PlaybackTest, PreviousReplaysTheEntryBeforeAndNextSkips) {
    auto a = AddTrack("A", 5.0);
    auto b = AddTrack("B", 5.0);
    auto c = AddTrack("C", 5.0);
    auto list = AddPlaylist({a->UUID, b->UUID, c->UUID});
    ASSERT_TRUE(instance_->PlaylistPlayById(list, 1, nullptr));
    ASSERT_TRUE(WaitFor([&] { return CurrentTrackId() == b->UUID && instance_->Playing; }));

    instance_->PlayNext();
    ASSERT_TRUE(WaitFor([&] { return CurrentTrackId() == c->UUID; }));
    EXPECT_EQ(instance_->CurrentPlaylistTrack, 2);

    instance_->PlayPrevious();
    ASSERT_TRUE(WaitFor([&] { return CurrentTrackId() == b->UUID; }));
    EXPECT_EQ(instance_->CurrentPlaylistTrack, 1);
}

TEST_F(PlaybackTest, StopStillStartsTheFirstQueueEntry) {
    auto a = AddTrack("A", 5.0);
    auto b = AddTrack("B", 5.0);
    auto c = AddTrack("C", 5.0);
    ASSERT_TRUE(instance_->Play(a, nullptr));
    ASSERT_TRUE(WaitFor([&] { return instance_->MixedSourceCount() == 1; }));
    instance_->PrependToQueue(c->UUID);
    instance_->PrependToQueue(b->UUID);
    instance_->Stop();
    EXPECT_FALSE(instance_->Playing);
    ASSERT_TRUE(WaitFor([&] { return CurrentTrackId() == b->UUID; }));
    EXPECT_EQ(instance_->QueueSnapshot(), std::vector<std::string>{c->UUID});
}

TEST_F(PlaybackTest, ShutdownRecordsThePlayingItemForTheNextStart) {
    auto a = AddTrack("A", 5.0);
    ASSERT_TRUE(instance_->Play(a, nullptr));
    ASSERT_TRUE(WaitFor([&] { return instance_->MixedSourceCount() == 1; }));
    instance_->Running = true;  // as if its client ran

    StopInstanceForShutdown(*instance_);

    EXPECT_FALSE(instance_->Playing);
    EXPECT_TRUE(instance_->HasRun);
    EXPECT_EQ(instance_->HasRunTrack, a->UUID);
}

TEST_F(PlaybackTest, NewTrackReplacesTheOldOneWithoutAdvancing) {
    auto a = AddTrack("A", 5.0);
    auto b = AddTrack("B", 5.0);
    auto queued = AddTrack("Q");
    ASSERT_TRUE(instance_->Play(a, nullptr));
    ASSERT_TRUE(WaitFor([&] { return instance_->MixedSourceCount() == 1; }));
    instance_->PrependToQueue(queued->UUID);
    ASSERT_TRUE(instance_->Play(b, nullptr));
    EXPECT_EQ(CurrentTrackId(), b->UUID);
    EXPECT_EQ(instance_->HasRunTrack, b->UUID);
    // The old source is retired, the new one plays, the queue is untouched.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(instance_->MixedSourceCount(), 1u);
    EXPECT_TRUE(instance_->Playing);
    EXPECT_EQ(instance_->QueueSnapshot(), std::vector<std::string>{queued->UUID});
    EXPECT_EQ(CurrentTrackId(), b->UUID);
}

TEST_F(PlaybackTest, EphemeralItemPlaysOverTheTrackWithoutBecomingIt) {
    auto a = AddTrack("A", 5.0);
    auto speech = AddTrack("Speech", 0.2);
    speech->Ephemeral = true;
    ASSERT_TRUE(instance_->Play(a, nullptr));
    ASSERT_TRUE(instance_->Play(speech, nullptr));
    ASSERT_TRUE(WaitFor([&] { return instance_->MixedSourceCount() == 2; }));
    EXPECT_EQ(CurrentTrackId(), a->UUID);
    EXPECT_EQ(Recent(), std::vector<std::string>{a->UUID});
    // Speech ends; the track goes on.
    ASSERT_TRUE(WaitFor([&] { return instance_->MixedSourceCount() == 1; }));
    EXPECT_TRUE(instance_->Playing);
    EXPECT_FALSE(LogHas("Done playing"));
}

TEST_F(PlaybackTest, EveryStartTakesAnActionAndARefusalChangesNothing) {
    MutableConfig().InstanceActionLimit = 2;  // three actions per second
    // The mixer's once-a-second refill would otherwise fall between any two steps.
    instance_->HoldActionRefills(true);
    instance_->ResetActionCount();
    auto a = AddTrack("A", 5.0);
    auto missing = AddMissingTrack();
    EXPECT_FALSE(instance_->Play(missing, nullptr));  // counts though it fails
    EXPECT_TRUE(instance_->Play(a, nullptr));
    EXPECT_TRUE(instance_->AccountAction());
    auto b = AddTrack("B", 5.0);
    EXPECT_FALSE(instance_->Play(b, nullptr));
    EXPECT_EQ(CurrentTrackId(), a->UUID);
    EXPECT_EQ(Recent(), std::vector<std::string>{a->UUID});
    // Released, the mixer refills the quota within a second.
    instance_->HoldActionRefills(false);
    ASSERT_TRUE(WaitFor([&] { return instance_->Play(b, nullptr); }, 30s));
    EXPECT_EQ(CurrentTrackId(), b->UUID);
}

TEST_F(PlaybackTest, RecentKeepsTheLastHundred) {
    auto a = AddTrack("A", 5.0);
    std::string first;
    for (int i = 0; i < 101; ++i) {
        auto item = std::make_shared<MediaInfo>(*a);
        item->UUID = "id-" + std::to_string(i);
        ASSERT_TRUE(instance_->Play(item, nullptr));
    }
    auto recent = Recent();
    ASSERT_EQ(recent.size(), 100u);
    EXPECT_EQ(recent.front(), "id-1");
    EXPECT_EQ(recent.back(), "id-100");
}

TEST_F(PlaybackTest, SeekMovesThePosition) {
    auto a = AddTrack("A", 10.0);
    EXPECT_FALSE(instance_->Seek(1000));  // nothing plays yet
    ASSERT_TRUE(instance_->Play(a, nullptr));
    ASSERT_TRUE(WaitFor([&] { return instance_->MixedSourceCount() == 1; }));
    ASSERT_TRUE(instance_->Seek(7000));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(instance_->MutexInstance);
        return instance_->CurrentPosition >= 7000;
    }));
    std::lock_guard lock(instance_->MutexInstance);
    EXPECT_LT(instance_->CurrentPosition, 9000);
}

// A seek on a radio opens its source again and waits on the network: here
// on a server that answers that second request a few bytes at a time, which
// holds the open for a minute. A stop, a new play or next made meanwhile
// acts at once: the radio is stopped (the mixer drops it at its next tick),
// what comes next plays, and the seek is given up.
TEST_F(PlaybackTest, ControlsDoNotWaitForASeekThatOpensItsSourceAgain) {
    MutableConfig().InstanceActionLimit = 1000;
    decoder::testing::Media& media = decoder::testing::Media::Get();
    media.Make("radio.mp3", {"-f", "lavfi", "-i", "sine=f=440:d=60", "-map", "1:a", "-ac", "2",
                             "-c:a", "libmp3lame", "-b:a", "320k"});
    decoder::testing::MediaServer server(media.dir());
    enum class Control { kStop, kPlay, kNext };
    for (const Control control : {Control::kStop, Control::kPlay, Control::kNext}) {
        const int row = static_cast<int>(control);
        SCOPED_TRACE(row);
        const std::string path = "/icy/radio.mp3?later=drip&row=" + std::to_string(row);
        const auto asked = [&] {
            const std::vector<std::string> paths = server.Requests();
            return std::count(paths.begin(), paths.end(), path);
        };
        ASSERT_TRUE(instance_->Play(Item("url", server.Url(path)), nullptr));
        // 3 s in, a seek to 0 lies outside what FFmpeg keeps of the stream.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard lock(instance_->MutexInstance);
            return instance_->CurrentPosition >= 3000;
        }));
        std::shared_ptr<decoder::AVDecoder> radio;
        {
            std::lock_guard lock(instance_->MutexPlay);
            radio = instance_->CurrentDecoder;
        }
        auto seek = std::async(std::launch::async, [&] { return instance_->Seek(0); });
        ASSERT_TRUE(WaitFor([&] { return asked() == 2; }))  // the seek's open is under way
            << ::testing::PrintToString(server.Requests());

        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<MediaInfo> next;
        switch (control) {
            case Control::kStop:
                instance_->Stop();
                break;
            case Control::kPlay:
                next = AddTrack("Next", 5.0);
                EXPECT_TRUE(instance_->Play(next, nullptr));
                break;
            case Control::kNext:
                instance_->PlayNext();
                break;
        }
        // Well short of the minute the open would hold it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_TRUE(radio->StopRequested());
        ASSERT_EQ(seek.wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(seek.get()) << "the seek is given up";
        EXPECT_EQ(radio->Seeks(), 0u);
        ASSERT_TRUE(WaitFor([&] { return instance_->MixedSourceCount() == (next ? 1u : 0u); }));
        if (next) EXPECT_EQ(CurrentTrackId(), next->UUID);
        instance_->Stop();
        ASSERT_TRUE(WaitFor([&] { return instance_->MixedSourceCount() == 0; }));
    }
}

TEST_F(PlaybackTest, UrlItemsUseRewritesAndNetworkProtocolsOnly) {
    auto local = AddTrack("Local");
    const std::string file = bot_->StoreDir() + "/" + local->Path;
    // A URL item may not open a local file.
    EXPECT_FALSE(instance_->Play(Item("url", file), nullptr));
    EXPECT_FALSE(instance_->Play(Item("url", "file://" + file), nullptr));

    // A rewrite rule replaces the whole path, and the item records it.
    UpdateConfig([](GlobalConfig& c) {
        c.StreamRewrites = std::map<std::string, std::string>{
            {"http://radio.invalid/live", "http://127.0.0.1:1/refused"}};
    });
    auto radio = Item("url", "http://radio.invalid/live");
    EXPECT_FALSE(instance_->Play(radio, nullptr));
    EXPECT_EQ(radio->RewrittenTo, "http://127.0.0.1:1/refused");

    // A temporary item opens its full path, and is deleted once it has played.
    const std::string temp_file = dir_.path() + "/data/speech.wav";
    std::filesystem::copy_file(file, temp_file);
    auto temp = Item("temp", temp_file);
    temp->Ephemeral = true;
    temp->DeleteAfter = true;
    ASSERT_TRUE(instance_->Play(temp, nullptr));
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(temp_file); }));
}

TEST_F(PlaybackTest, AnnouncesWithTemplateOnceAndStripsMarkup) {
    auto a = AddTrack("T[b]", 5.0);
    a->Artist = "[url=x]A[/url]";
    instance_->Announce = true;
    instance_->AnnounceString = "[b]%i[/b] plays %s";
    User bob;
    bob.Name = "bob";
    ASSERT_TRUE(instance_->Play(a, &bob));
    const std::string expected = "Announcing: [b]bob[/b] plays url=xA/url - Tb";
    ASSERT_TRUE(WaitFor([&] { return LogHas(expected); }));
    // The same text again is not sent; without a user the nick is named.
    instance_->Nick = "Jukebox";
    ASSERT_TRUE(instance_->Play(a, &bob));
    ASSERT_TRUE(instance_->Play(a, nullptr));
    ASSERT_TRUE(WaitFor([&] { return LogHas("Announcing: [b]Jukebox[/b] plays"); }));
    int count = 0;
    for (const LogEntry& entry : instance_->GetRLog()) {
        count += entry.Message && *entry.Message == expected;
    }
    EXPECT_EQ(count, 1);

    // A stream title of an earlier run is not announced for a new one.
    {
        std::lock_guard lock(instance_->MutexInstance);
        a->TempArtist = "Old";
        a->TempTitle = "Title";
    }
    ASSERT_TRUE(instance_->Play(a, &bob));
    EXPECT_FALSE(a->TempArtist.has_value());
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(LogHas("Old - Title"));
}

TEST_F(PlaybackTest, DeletedInstanceLeavesNoPlaybackThreadBehind) {
    auto a = AddTrack("A", 30.0);
    auto b = AddTrack("B", 30.0);
    b->Ephemeral = true;
    ASSERT_TRUE(instance_->Play(a, nullptr));
    ASSERT_TRUE(instance_->Play(b, nullptr));
    ASSERT_TRUE(WaitFor([&] { return instance_->MixedSourceCount() == 2; }));
    // A decode thread holds its decoder until it ends; the instance's last
    // reference joins its mixer.
    std::weak_ptr<decoder::AVDecoder> track_decoder = instance_->CurrentDecoder;
    std::weak_ptr<BotInstance> weak = instance_;

    bot_->DeleteInstance(instance_);
    instance_->CurrentDecoder.reset();
    instance_.reset();
    EXPECT_TRUE(WaitFor([&] { return track_decoder.expired(); }, 30s));
    // Other threads (client start, timers) may hold the instance a moment.
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }, 30s));
}

}  // namespace
}  // namespace vcjuke::testing
