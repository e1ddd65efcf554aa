// Media files made by the ffmpeg command-line tool, and a bot fixture whose
// bot has its database and library loaded but no instances.
#pragma once

#include <memory>
#include <string>

#include "bot_fixture.h"

namespace vcjuke::testing {

// Made once per test program in a temporary directory.
struct MediaFiles {
    std::string tagged_mp3;     // 1 s sine, title "Song", artist "AC", album "Alb", PNG cover
    std::string plain_wav;      // 1 s sine, no tags, no cover
    std::string cover_png;      // the cover's bytes as a file
    std::string gif_cover_mp3;  // like tagged_mp3, with a GIF cover (a type not told)
};
const MediaFiles& TestMedia();

// A PCM WAV file of exactly `size` bytes (at least 44).
void WriteWavOfSize(const std::string& path, size_t size);

// Copies `source` to `dir`/`name` and returns the new path.
std::string CopyTo(const std::string& source, const std::string& dir, const std::string& name);

class LibraryFixture : public BotFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // A bot with its database, users, library and playlists loaded.
    std::shared_ptr<Bot> openBot(const std::string& id);
    // Drops the bot and loads it again from its database.
    void restart();
    // Copies a file into data/tmp and imports it.
    std::shared_ptr<MediaInfo> import(const std::string& source, const std::string& file_name,
                                      const MediaInfo* templ = nullptr);
    std::string tmpDir() const { return dir_.path() + "/data/tmp"; }
    std::string storePath(const std::string& name) const { return bot_->StoreDir() + "/" + name; }
    bool logHas(const std::string& text) const;
    // Adds a user of the bot with these privileges and voice-chat id.
    void addUser(const std::string& name, int64_t privileges, const std::string& uid) {
        User u;
        u.Name = name;
        u.Privileges = privileges;
        u.HWUid = uid;
        ASSERT_TRUE(bot_->AddUser(u, User{}));
    }

    std::shared_ptr<Bot> bot_;
    User user_;
};

}  // namespace vcjuke::testing
