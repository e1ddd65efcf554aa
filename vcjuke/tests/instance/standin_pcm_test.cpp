// Playback end to end through the stand-in client: what its plug-in receives
// from a playing instance (hello, datagram framing, exact samples) and the
// announcement it is asked to post in the channel.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "bot_fixture.h"
#include "clientlink/standin_support.h"
#include "model/media_info.h"
#include "support/reserved_port.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;
using clientlink_test::Json;
using clientlink_test::ReadJsonLines;
using clientlink_test::StandinProcess;
using clientlink_test::WaitUntil;

std::vector<int16_t> Samples(const std::string& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

bool RunFfmpeg(const std::string& args) {
    return std::system(("ffmpeg -nostdin -loglevel error -y " + args).c_str()) == 0;
}

class StandinPlaybackTest : public BotFixture {
protected:
    void SetUp() override {
        BotFixture::SetUp();
        const uint16_t port = testing::ReservedLoopbackPort();
        records_ = dir_.path() + "/records";
        standin_ = std::make_unique<StandinProcess>(
            dir_.path() + "/standin-config", port,
            std::vector<std::string>{"STANDIN_PCM=1", "STANDIN_RECORD_DIR=" + records_});
        Global().Port = port;
        MutableConfig().InstanceActionLimit = 100;
        bot_ = newBot();
        instance_ = bot_->Init(false).main_instance;
        ASSERT_TRUE(instance_);
        ASSERT_EQ(instance_->Port, port);
    }
    void TearDown() override {
        if (instance_) {
            instance_->Running = false;
            bot_->DeleteInstance(instance_);
        }
        instance_.reset();
        standin_.reset();
        BotFixture::TearDown();
    }

    std::string records_;
    std::unique_ptr<StandinProcess> standin_;
    std::shared_ptr<Bot> bot_;
    std::shared_ptr<BotInstance> instance_;
};

TEST_F(StandinPlaybackTest, PluginGetsHelloThenTheExactSamplesInThirteenDatagramsPerTick) {
    const std::string store = bot_->StoreDir();
    std::filesystem::create_directories(store);
    ASSERT_TRUE(
        RunFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 "
                  "-c:a libmp3lame -b:a 128k " +
                  store + "/song.mp3"));
    const std::string reference = dir_.path() + "/song.raw";
    ASSERT_TRUE(RunFfmpeg("-i " + store + "/song.mp3 -f s16le -ar 48000 -ac 2 " + reference));
    const std::vector<int16_t> expected = Samples(ReadFile(reference));

    auto item = std::make_shared<MediaInfo>();
    item->UUID = NewUuid();
    item->Path = "song.mp3";
    item->Artist = "Ar[ti]st";
    item->Title = "Song";
    instance_->Announce = true;
    // The stand-in plays the running client (requests go out only then);
    // the instance's own first client start has failed by now. The deadlines
    // only bound a hang: a busy machine may take many times the usual second.
    ASSERT_TRUE(WaitUntil([&] { return !instance_->Running; }, 60s));
    instance_->Running = true;
    instance_->SetVolume(100);
    ASSERT_TRUE(instance_->Play(item, nullptr));

    // One second of audio is 10 full ticks and the end of the last block.
    const std::string index = records_ + "/pcm-index.jsonl";
    ASSERT_TRUE(WaitUntil([&] { return ReadJsonLines(index).size() >= 130; }, 60s));
    // The whole song, up to the last block, has reached the plug-in.
    const std::string pcm = records_ + "/pcm.raw";
    ASSERT_TRUE(WaitUntil(
        [&] { return Samples(ReadFile(pcm)).size() > expected.size() - 2 * 960; }, 60s));

    const std::vector<Json> datagrams = ReadJsonLines(records_ + "/datagrams.jsonl");
    ASSERT_FALSE(datagrams.empty());
    EXPECT_EQ(datagrams.front()["kind"], "hello");
    const std::vector<Json> audio = ReadJsonLines(index);
    ASSERT_FALSE(audio.empty());
    EXPECT_LT(datagrams.front()["mono"].get<double>(), audio.front()["mono"].get<double>());

    int fullTicks = 0;
    std::size_t inTick = 0;
    std::vector<int64_t> sizes;
    for (const Json& d : audio) {
        sizes.push_back(d["length"].get<int64_t>());
        inTick += static_cast<std::size_t>(sizes.back());
        if (inTick < 19200) continue;
        EXPECT_EQ(inTick, 19200u);
        if (sizes == std::vector<int64_t>{1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500,
                                          1500, 1500, 1500, 1200}) {
            ++fullTicks;
        }
        inTick = 0;
        sizes.clear();
    }
    EXPECT_GE(fullTicks, 9);

    const std::vector<int16_t> got = Samples(ReadFile(pcm));
    ASSERT_GT(got.size(), expected.size() - 2 * 960);
    const std::size_t common = std::min(got.size(), expected.size()) - 2 * 960;
    std::size_t firstDiff = common;
    for (std::size_t i = 0; i < common; ++i) {
        if (got[i] != expected[i]) {
            firstDiff = i;
            break;
        }
    }
    EXPECT_EQ(firstDiff, common) << "of " << common << " samples";

    // The announcement went to the plug-in's chat request, without markup
    // from the track data.
    bool announced = false;
    for (const Json& request : standin_->peer().Requests()) {
        if (request.value("path", "") == "/api/v1/chat" &&
            request.dump().find("Now playing: Artist - Song") != std::string::npos) {
            announced = true;
        }
    }
    EXPECT_TRUE(announced);
}

}  // namespace
}  // namespace vcjuke::testing
