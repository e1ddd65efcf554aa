// The multicast metadata listener with real datagrams on the loopback
// interface (group 224.0.0.1, fixed port 5000) against a live instance
// whose current track is a rewritten "udp://" source.
#include "instance/multicast_listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "model/media_info.h"
#include "playback_fixture.h"
#include "util/fd.h"

namespace vcjuke::testing {
namespace {

// The address must be a string. Title and artist may be missing or null, which means the same, but
// a value of another type rejects the whole datagram. Unknown keys such as "x" are ignored.
TEST(MulticastMetadataDecodeTest, TakesObjectsWithAnAddressAndOptionalTexts) {
    struct Case {
        std::string datagram;
        bool valid;
        std::string address;
        std::optional<std::string> title, artist;
    };
    const Case cases[] = {
        {R"({"i":"239.1.1.1:1234","t":"Song","a":"Band","x":1})", true, "239.1.1.1:1234", "Song",
         "Band"},
        {R"({"i":"239.1.1.1:1234","t":"Song"})", true, "239.1.1.1:1234", "Song", std::nullopt},
        {R"({"i":"239.1.1.1:1234","t":null,"a":null})", true, "239.1.1.1:1234", std::nullopt,
         std::nullopt},
        {R"({"i":"239.1.1.1:1234","t":"So)", false, "", std::nullopt, std::nullopt},
        {R"({"i":5})", false, "", std::nullopt, std::nullopt},
        {R"({"i":"a","t":7})", false, "", std::nullopt, std::nullopt},
        {R"(null)", false, "", std::nullopt, std::nullopt},
        {R"(["i"])", false, "", std::nullopt, std::nullopt},
        {"", false, "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram);
        std::optional<MulticastMetadata> decoded = DecodeMulticastMetadata(c.datagram);
        ASSERT_EQ(decoded.has_value(), c.valid);
        // A rejected datagram has no fields to compare.
        if (!decoded) continue;
        EXPECT_EQ(decoded->StreamAddress, c.address);
        EXPECT_EQ(decoded->Title, c.title);
        EXPECT_EQ(decoded->Artist, c.artist);
    }
}

TEST(MulticastMetadataDecodeTest, OnlyLoopbackSourcesCount) {
    // Gives the address in network byte order, the form in which a socket reports a sender.
    auto address = [](const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return a.s_addr;
    };
    EXPECT_TRUE(IsLoopbackSource(address("127.0.0.1")));
    EXPECT_TRUE(IsLoopbackSource(address("127.255.3.4")));
    EXPECT_FALSE(IsLoopbackSource(address("128.0.0.1")));
    EXPECT_FALSE(IsLoopbackSource(address("10.0.0.1")));
    EXPECT_FALSE(IsLoopbackSource(address("0.0.0.0")));
}

// The first IPv4 address of an interface that is not loopback, if any.
std::optional<in_addr> OtherLocalAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<in_addr> found;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // getifaddrs lists an interface without an address with a null pointer, so that is tested
        // before the family.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (entry->ifa_flags & IFF_LOOPBACK) continue;
        // Copies the address out, so the result stays valid after the list is freed.
        found = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
    }
    ::freeifaddrs(list);
    return found;
}

// Sends one datagram to the metadata group over the loopback interface,
// from `source` (127.0.0.1 when not given).
void SendMetadata(const std::string& text, std::optional<in_addr> source = std::nullopt) {
    Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket.valid());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Binding sets the sender address that the listener sees. The port stays 0, so the system
    // picks a free one.
    from.sin_addr.s_addr = source ? source->s_addr : htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ip_mreqn via{};
    // Fixes the outgoing interface. Otherwise the routing table would choose it, and the datagram
    // might not reach a listener on loopback.
    via.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    ASSERT_EQ(::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5000);
    inet_pton(AF_INET, "224.0.0.1", &group.sin_addr);
    ASSERT_EQ(::sendto(socket.get(), text.data(), text.size(), 0,
                       reinterpret_cast<sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(text.size()));
}

class MulticastListenerTest : public PlaybackFixture {
protected:
    void SetUp() override {
        PlaybackFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so it has to be
        // checked before its objects are used.
        if (HasFatalFailure()) return;
        // The listener is opened without being given a bot; this makes the bot known globally.
        Global().AddBot(bot_->Id, bot_);
        // Announcements go to the log only: the instance has no client.
        instance_->Announce = true;
        // The announcement is then just the track's display text, which Announcements compares
        // exactly.
        instance_->AnnounceString = "%s";
        track_ = std::make_shared<MediaInfo>();
        track_->Title = "Own title";
        track_->RewrittenTo = "udp://239.1.1.1:1234";
        {
            std::lock_guard lock(instance_->MutexInstance);
            instance_->CurrentTrack = track_;
        }
        listener_ = MulticastMetadataListener::Open();
        ASSERT_TRUE(listener_) << "could not join 224.0.0.1:5000 on loopback";
        // Serve blocks until Stop is called, so it gets a thread of its own.
        serving_ = std::thread([this] { listener_->Serve(); });
    }
    void TearDown() override {
        // Without a listener no thread was started either. Otherwise Stop must come before the
        // join, and the listener may go only after the thread has left Serve.
        if (listener_) {
            listener_->Stop();
            serving_.join();
            listener_.reset();
        }
        {
            std::lock_guard lock(instance_->MutexInstance);
            instance_->CurrentTrack.reset();
        }
        PlaybackFixture::TearDown();
    }

    std::optional<std::string> TempTitle() {
        // The listener's thread writes these fields, so they are read under the instance's lock.
        std::lock_guard lock(instance_->MutexInstance);
        return track_->TempTitle;
    }
    std::optional<std::string> TempArtist() {
        std::lock_guard lock(instance_->MutexInstance);
        return track_->TempArtist;
    }
    int Announcements(const std::string& text) {
        int n = 0;
        for (const LogEntry& entry : instance_->GetRLog())
            if (entry.Message && *entry.Message == "Announcing: " + text) ++n;
        return n;
    }

    std::shared_ptr<MediaInfo> track_;
    std::unique_ptr<MulticastMetadataListener> listener_;
    std::thread serving_;
};

TEST_F(MulticastListenerTest, DatagramRenamesTheMatchingStreamAndAnnouncesItOnce) {
    // A second bot plays the same address without a rewrite: not its stream.
    auto other_bot = newBot();
    auto other = other_bot->Init(false).main_instance;
    ASSERT_TRUE(other);
    Global().AddBot(other_bot->Id, other_bot);
    auto plain = std::make_shared<MediaInfo>();
    // The address is in Path and RewrittenTo stays unset, so a match on the address alone would
    // wrongly rename this track.
    plain->Path = "udp://239.1.1.1:1234";
    {
        std::lock_guard lock(other->MutexInstance);
        other->CurrentTrack = plain;
    }

    // Broken text first: the rename that follows shows that the listener carried on.
    SendMetadata("{not json");
    const std::string song = R"({"i":"239.1.1.1:1234","t":"Song","a":"Band"})";
    SendMetadata(song);
    // The announcement is awaited first, so the fields checked next have been set by then.
    ASSERT_TRUE(WaitFor([&] { return Announcements("Band - Song") == 1; }));
    EXPECT_EQ(TempArtist(), "Band");
    EXPECT_EQ(TempTitle(), "Song");
    {
        std::lock_guard lock(other->MutexInstance);
        EXPECT_FALSE(plain->TempTitle);
    }

    // The same title again changes nothing and is not announced again; the
    // next datagram shows the listener went on.
    SendMetadata(song);
    SendMetadata(R"({"i":"239.1.1.1:1234","t":"Next"})");
    ASSERT_TRUE(WaitFor([&] { return TempTitle() == "Next"; }));
    // Without an artist the track's own display text is announced.
    EXPECT_EQ(TempArtist(), std::nullopt);
    // The second datagram has no artist, which clears the earlier "Band". The new title alone is
    // not announced.
    ASSERT_TRUE(WaitFor([&] { return Announcements("Own title") == 1; }));
    // One worker announces in the order of arrival: the repeat came before.
    EXPECT_EQ(Announcements("Band - Song"), 1);
    {
        std::lock_guard lock(other->MutexInstance);
        // Lets go of the track before the instance is deleted.
        other->CurrentTrack.reset();
    }
    other_bot->DeleteInstance(other);
}

TEST_F(MulticastListenerTest, DatagramFromAnotherAddressIsDropped) {
    std::optional<in_addr> other = OtherLocalAddress();
    // A machine with only loopback has no other sender address to test with.
    if (!other) GTEST_SKIP() << "no IPv4 address besides loopback";
    SendMetadata(R"({"i":"239.1.1.1:1234","t":"Foreign"})", other);
    SendMetadata(R"({"i":"239.1.1.1:1234","t":"Local"})");
    // The foreign datagram was sent first. Once the local title shows, the foreign one has had its
    // turn and must have left no trace in the log.
    ASSERT_TRUE(WaitFor([&] { return TempTitle() == "Local"; }));
    EXPECT_EQ(Announcements("Foreign"), 0);
    EXPECT_FALSE(LogHas("Foreign"));
}

}  // namespace
}  // namespace vcjuke::testing
