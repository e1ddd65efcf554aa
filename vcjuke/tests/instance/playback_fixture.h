// A live bot with one initialised instance whose plug-in is a UDP socket on
// 127.0.0.1, library items made by the ffmpeg CLI, and polling helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bot_fixture.h"
#include "model/media_info.h"
#include "model/playlist.h"

namespace vcjuke::testing {

// A datagram socket bound to an ephemeral port on 127.0.0.1.
class PluginSocket {
public:
    PluginSocket();
    ~PluginSocket();
    PluginSocket(const PluginSocket&) = delete;
    PluginSocket& operator=(const PluginSocket&) = delete;

    int port() const { return port_; }
    std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs the ffmpeg CLI quietly; false on failure.
bool Ffmpeg(const std::vector<std::string>& args);

// Polls `done` every 10 ms until it holds or `timeout` passes. The default
// is only a failure limit: a busy machine may take many seconds per step.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));

class PlaybackFixture : public BotFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // A library item: a sine WAV of `seconds` in the bot's store.
    std::shared_ptr<MediaInfo> AddTrack(const std::string& title, double seconds = 0.3);
    // A library item whose file does not exist (every start fails to open).
    std::shared_ptr<MediaInfo> AddMissingTrack();
    std::shared_ptr<Playlist> AddPlaylist(const std::vector<std::string>& entries);

    std::vector<std::string> Recent();
    std::string CurrentTrackId();
    bool LogHas(const std::string& text);

    PluginSocket plugin_;
    std::shared_ptr<Bot> bot_;
    std::shared_ptr<BotInstance> instance_;
};

}  // namespace vcjuke::testing
