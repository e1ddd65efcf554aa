/*
 * Makes media files with ffmpeg or by hand and runs a bot's library on them. The ffmpeg files are
 * made on first use and shared by the whole test program, so tests work on copies: import() copies
 * a source into the bot's temporary directory and hands that copy to the bot. SetUp opens a bot
 * with its library loaded, and restart() drops it and opens it again under the same id, to show
 * what survived in the database.
 */
#include "media_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "model/media_info.h"
#include "model/playlist.h"

namespace vcjuke::testing {

namespace fs = std::filesystem;

namespace {

// Goes through the shell with unquoted paths, so these must not contain spaces or special
// characters. The output is discarded; a failure shows only as the exception with the command in
// it.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

}  // namespace

const MediaFiles& TestMedia() {
    // Both statics are set up once, in this order, since the files are made inside the directory.
    // The directory lasts until the program ends.
    static TempDir dir;
    static const MediaFiles files = [] {
        MediaFiles f;
        f.cover_png = dir.path() + "/cover.png";
        f.tagged_mp3 = dir.path() + "/song.mp3";
        f.plain_wav = dir.path() + "/plain.wav";
        // Made first because the next command reads it as the cover.
        run("ffmpeg -nostdin -y -f lavfi -i color=red:s=16x16 -frames:v 1 " + f.cover_png);
        run("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:duration=1 -i " + f.cover_png +
            " -map 0:a -map 1:v -c:a libmp3lame -c:v png -disposition:v attached_pic"
            " -id3v2_version 3 -metadata title=Song -metadata artist=AC -metadata album=Alb " +
            f.tagged_mp3);
        const std::string gif = dir.path() + "/cover.gif";
        f.gif_cover_mp3 = dir.path() + "/gif.mp3";
        run("ffmpeg -nostdin -y -f lavfi -i color=blue:s=16x16 -frames:v 1 " + gif);
        // The picture is copied, not re-encoded as in the PNG case, so the cover stays a GIF.
        run("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:duration=1 -i " + gif +
            " -map 0:a -map 1:v -c:a libmp3lame -c:v copy -disposition:v attached_pic"
            " -id3v2_version 3 " +
            f.gif_cover_mp3);
        // No metadata is taken over, and bitexact keeps ffmpeg from adding a tag of its own.
        run("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:duration=1 -ac 2 -ar 48000 "
            "-map_metadata -1 -fflags +bitexact -c:a pcm_s16le " +
            f.plain_wav);
        return f;
    }();
    return files;
}

void WriteWavOfSize(const std::string& path, size_t size) {
    // 44 bytes is the header written below. A smaller size would wrap around to a huge length.
    const uint32_t data = static_cast<uint32_t>(size - 44);
    std::string h = "RIFF";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](uint16_t v) {
        h += static_cast<char>(v & 0xFF);
        h += static_cast<char>(v >> 8);
    };
    // The RIFF length leaves out its own first 8 bytes: for a size of 1000, data is 956 and this
    // is 992.
    u32(36 + data);
    h += "WAVEfmt ";
    u32(16);
    u16(1);      // PCM
    u16(1);      // mono
    u32(48000);  // rate
    u32(96000);  // byte rate
    u16(2);      // block align
    u16(16);     // bits
    h += "data";
    u32(data);
    std::ofstream out(path, std::ios::binary);
    out << h << std::string(data, '\0');
}

std::string CopyTo(const std::string& source, const std::string& dir, const std::string& name) {
    fs::create_directories(dir);
    std::string target = dir + "/" + name;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target;
}

void LibraryFixture::SetUp() {
    BotFixture::SetUp();
    for (const char* sub : {"/data/cache", "/data/tmp"}) fs::create_directories(dir_.path() + sub);
    user_.Id = "user-1";
    user_.Name = "tester";
    bot_ = openBot(NewUuid());
}

void LibraryFixture::TearDown() {
    bot_.reset();
    BotFixture::TearDown();
}

std::shared_ptr<Bot> LibraryFixture::openBot(const std::string& id) {
    auto bot = std::make_shared<Bot>();
    bot->Id = id;
    EXPECT_TRUE(bot->Init(true).ok());
    bot->LimitPlaylists = 20;
    bot->LoadUsers();
    bot->LoadFiles();
    bot->LoadPlaylists();
    return bot;
}

void LibraryFixture::restart() {
    // The id and limits are read before the bot goes, since the limits a test has set are carried
    // over by hand.
    std::string id = bot_->Id;
    int64_t files = bot_->LimitFiles, space = bot_->LimitSpace;
    bot_.reset();  // one connection per database file
    bot_ = openBot(id);
    bot_->LimitFiles = files;
    bot_->LimitSpace = space;
}

std::shared_ptr<MediaInfo> LibraryFixture::import(const std::string& source,
                                                  const std::string& file_name,
                                                  const MediaInfo* templ) {
    // A fresh name for each copy lets the same source be imported repeatedly without a clash.
    std::string path = CopyTo(source, tmpDir(), NewUuid());
    return bot_->ImportFile(path, file_name, user_, templ);
}

bool LibraryFixture::logHas(const std::string& text) const {
    for (const auto& e : bot_->GetRLog())
        if (e.Message && e.Message->find(text) != std::string::npos) return true;
    return false;
}

}  // namespace vcjuke::testing
