// Upload and URL routes: the upload limit exactly at and one byte over
// (declared and chunked), one stored file per content, nothing left behind
// by refused uploads, the folder and playlist query values, and URL items.
#include "api/upload_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../instance/media_fixtures.h"
#include "core/config.h"
#include "decoder/decoder_contract.h"
#include "library_route_fixture.h"
#include "model/playlist.h"
#include "support/ffmpeg.h"
#include "support/files.h"
#include "util/crypto_util.h"
#include "util/encodings.h"

namespace vcjuke::routestest {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::uint64_t kLimit = 65536;

class UploadRoutesTest : public LibraryRouteTest {
protected:
    void SetUp() override {
        LibraryRouteTest::SetUp();
        MutableConfig().UploadLimit = kLimit;
    }

    // A silent WAV file of exactly `size` bytes (distinct sizes, distinct
    // contents).
    std::string Wav(std::size_t size) {
        const std::string path = dir_.path() + "/wav-" + std::to_string(size) + ".wav";
        testing::WriteWavOfSize(path, size);
        return testing::ReadFile(path);
    }

    Reply Upload(const std::string& bytes, const std::string& query = "?filename=song.wav",
                 const Bot* bot = nullptr, const TestUser* user = nullptr) {
        return Send("POST", "/api/v1/bot/upload" + query,
                    As(bot ? *bot : *botA_, user ? *user : adminA_), bytes);
    }

    // Sends a raw request and returns the reply and whether the server then
    // closed the connection.
    std::pair<Reply, bool> Raw(const std::string& request) {
        webtest::RawClient client(Port());
        client.Send(request);
        Reply reply = client.Read();
        std::string rest;
        const bool closed = client.ReadUntilClosed(rest);
        return {reply, closed};
    }

    std::string Head(const std::string& framing) {
        return "POST /api/v1/bot/upload?filename=big.wav HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               As(*botA_, adminA_) + framing + "\r\n";
    }

    static std::string Chunked(const std::string& bytes) {
        std::string out;
        for (std::size_t at = 0; at < bytes.size(); at += 10000) {
            const std::string part = bytes.substr(at, 10000);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    }

    std::vector<std::string> Stored(const Bot& bot) const { return FileNamesIn(bot.StoreDir()); }
};

TEST_F(UploadRoutesTest, UploadInfoAnswersTheConfiguredLimit) {
    auto res = Send("GET", "/api/v1/bot/uploadInfo", As(*botA_, userA_));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), R"({"maxSize":65536})");
    EXPECT_EQ(res["Content-Type"], "application/json");
    MutableConfig().UploadLimit = kDefaultUploadLimit;
    EXPECT_EQ(Send("GET", "/api/v1/bot/uploadInfo", As(*botA_, userA_)).body(),
              R"({"maxSize":83886080})");
}

TEST_F(UploadRoutesTest, DeclaredLengthAtTheLimitPassesAndOneByteMoreClosesTheConnection) {
    auto res = Upload(Wav(kLimit));
    ASSERT_EQ(res.result_int(), 200) << res.body();
    auto item = Json(res);
    ASSERT_TRUE(item["uuid"].is_string()) << res.body();
    EXPECT_EQ(item["filename"], "song.wav");
    EXPECT_EQ(item["filesize"], kLimit);
    EXPECT_EQ(item["path"].get<std::string>().size(), 64u);  // the hex SHA-256
    EXPECT_FALSE(item.contains("tempTitle"));
    EXPECT_EQ(Stored(*botA_), std::vector<std::string>{item["path"]});
    EXPECT_THAT(Messages(*botA_), Contains("UPLOAD [admin] song.wav OK"));

    const std::string over = Wav(kLimit + 1);
    auto [refused, closed] =
        Raw(Head("Content-Length: " + std::to_string(over.size()) + "\r\n") + over);
    EXPECT_EQ(refused.result_int(), 413);
    EXPECT_EQ(refused.body(), "Request too large");
    EXPECT_EQ(refused["Connection"], "close");
    EXPECT_TRUE(closed);
    EXPECT_THAT(botA_->FilesSnapshot(), SizeIs(1));
    EXPECT_THAT(FileNamesIn(TmpDir()), IsEmpty());
}

TEST_F(UploadRoutesTest, ChunkedBodiesAreCountedWhileTheyArrive) {
    auto [accepted, ignored] =
        Raw(Head("Transfer-Encoding: chunked\r\nConnection: close\r\n") + Chunked(Wav(kLimit)));
    ASSERT_EQ(accepted.result_int(), 200) << accepted.body();
    EXPECT_EQ(Json(accepted)["filesize"], kLimit);

    auto [refused, closed] = Raw(Head("Transfer-Encoding: chunked\r\n") + Chunked(Wav(kLimit + 1)));
    EXPECT_EQ(refused.result_int(), 413);
    EXPECT_EQ(refused.body(), "Request too large");
    EXPECT_TRUE(closed);
    EXPECT_THAT(botA_->FilesSnapshot(), SizeIs(1));
    EXPECT_THAT(Stored(*botA_), SizeIs(1));
    EXPECT_THAT(FileNamesIn(TmpDir()), IsEmpty());
}

TEST_F(UploadRoutesTest, IdenticalUploadsShareOneStoredFileUntilTheLastItemGoes) {
    const std::string bytes = Wav(20000);
    auto first = Json(Upload(bytes, "?filename=a.wav"));
    auto second = Json(Upload(bytes, "?filename=b.wav"));
    ASSERT_TRUE(first["uuid"].is_string() && second["uuid"].is_string());
    EXPECT_NE(first["uuid"], second["uuid"]);
    EXPECT_EQ(second["filename"], "b.wav");
    EXPECT_EQ(first["path"], second["path"]);
    EXPECT_THAT(Stored(*botA_), SizeIs(1));

    const std::string admin = As(*botA_, adminA_);
    EXPECT_EQ(Send("DELETE", "/api/v1/bot/files/" + first["uuid"].get<std::string>(), admin).body(),
              R"({"success": true})");
    EXPECT_THAT(Stored(*botA_), SizeIs(1));  // the second item still uses it
    EXPECT_EQ(
        Send("DELETE", "/api/v1/bot/files/" + second["uuid"].get<std::string>(), admin).body(),
        R"({"success": true})");
    EXPECT_THAT(Stored(*botA_), IsEmpty());
}

TEST_F(UploadRoutesTest, RefusedUploadsLeaveNoNewFileBehind) {
    // Not audio: the probe refuses it.
    auto junk = Upload(std::string(5000, 'x'));
    EXPECT_EQ(junk.result_int(), 200);
    EXPECT_EQ(junk.body(), R"({"success": false})");
    EXPECT_THAT(Stored(*botA_), IsEmpty());
    EXPECT_THAT(FileNamesIn(TmpDir()), IsEmpty());

    // At the file quota: the refused copy goes, the stored file of the
    // earlier item with the same content stays.
    const std::string bytes = Wav(30000);
    auto kept = Json(Upload(bytes));
    {
        std::lock_guard lock(botA_->Lock);
        botA_->LimitFiles = 1;
    }
    EXPECT_EQ(Upload(bytes).body(), R"({"success": false})");
    EXPECT_EQ(Upload(Wav(30002)).body(), R"({"success": false})");
    EXPECT_EQ(Stored(*botA_), std::vector<std::string>{kept["path"]});
    EXPECT_THAT(botA_->FilesSnapshot(), SizeIs(1));
    EXPECT_THAT(FileNamesIn(TmpDir()), IsEmpty());
}

TEST_F(UploadRoutesTest, FolderAndPlaylistOfTheBotAreUsedAndAnythingElseIgnored) {
    const std::string folder = AddFolder(*botA_, "Music");
    auto playlist = std::make_shared<Playlist>();
    playlist->UUID = NewUuid();
    playlist->Name = "Mix";
    ASSERT_TRUE(botA_->RegisterPlaylist(playlist, User{}));
    const std::string etag = botA_->GetFileETag();

    auto filed = Json(
        Upload(Wav(10000), "?filename=a%20b.wav&folder=" + folder + "&playlist=" + playlist->UUID));
    ASSERT_TRUE(filed["uuid"].is_string());
    EXPECT_EQ(filed["parent"], folder);
    EXPECT_EQ(filed["filename"], "a b.wav");
    EXPECT_EQ(ParentOf(*botA_, filed["uuid"]), folder);
    EXPECT_NE(botA_->GetFileETag(), etag);
    EXPECT_EQ(playlist->EntriesSnapshot(), std::vector<std::string>{filed["uuid"]});

    const std::string notAFolder = filed["uuid"];
    for (const std::string& query :
         {"?folder=" + notAFolder, std::string("?folder=nothing&playlist=nothing"),
          std::string("?filename=")}) {
        auto item = Json(Upload(Wav(10002 + 2 * query.size()), query));
        ASSERT_TRUE(item["uuid"].is_string()) << query;
        EXPECT_EQ(item["parent"], "") << query;
    }
    EXPECT_THAT(playlist->EntriesSnapshot(), SizeIs(1));
}

TEST_F(UploadRoutesTest, AnotherBotsFolderAndPlaylistNameNothing) {
    const std::string folderA = AddFolder(*botA_, "A-only");
    auto playlistA = std::make_shared<Playlist>();
    playlistA->UUID = NewUuid();
    ASSERT_TRUE(botA_->RegisterPlaylist(playlistA, User{}));

    auto item = Json(Upload(Wav(12000), "?folder=" + folderA + "&playlist=" + playlistA->UUID,
                            &*botB_, &adminB_));
    ASSERT_TRUE(item["uuid"].is_string());
    EXPECT_EQ(item["parent"], "");
    EXPECT_TRUE(botB_->HasTrack(item["uuid"]));
    EXPECT_FALSE(botA_->HasTrack(item["uuid"]));
    EXPECT_THAT(playlistA->EntriesSnapshot(), IsEmpty());
    EXPECT_THAT(Stored(*botA_), IsEmpty());

    auto url = Send("POST", "/api/v1/bot/url", As(*botB_, adminB_),
                    R"({"url":"https://example.com/b.mp3","parent":")" + folderA + "\"}");
    EXPECT_EQ(url.body(), R"({"success": true})");
    for (const auto& f : botB_->FilesSnapshot()) {
        if (f->Type == kMediaTypeUrl) {
            EXPECT_EQ(f->ParentUUID, "");
        }
    }
}

// An MP3 (ID3v2.4) keeps its tags whatever its cover costs the decoder, and
// its cover becomes the thumbnail up to the decoder's picture cap; a larger
// one is left out. The covers are a tiny JPEG padded to their size.
TEST_F(UploadRoutesTest, CoversUpToThePictureCapAreKeptAndNoCoverCostsTheTags) {
    constexpr std::size_t kCap = decoder::DecoderContract::kMaxPictureBytes;
    MutableConfig().UploadLimit = kCap + (8 << 20);
    const std::string dot = dir_.path() + "/dot.jpg";
    const std::string tone = dir_.path() + "/tone.mp3";
    ASSERT_TRUE(
        testing::RunFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", dot}));
    ASSERT_TRUE(testing::RunFfmpeg(
        {"-f", "lavfi", "-i", "sine=f=440:d=2", "-c:a", "libmp3lame", "-b:a", "64k", tone}));
    struct Row {
        const char* name;
        std::size_t cover;
        bool kept;
    } rows[] = {
        {"24 MiB", 24u << 20, true},
        {"at the cap", kCap, true},
        {"a byte past the cap", kCap + 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string cover = dir_.path() + "/cover.jpg";
        const std::string song = dir_.path() + "/covered.mp3";
        std::filesystem::copy_file(dot, cover, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(cover, row.cover);
        ASSERT_TRUE(
            testing::RunFfmpeg({"-i", tone, "-i", cover, "-map", "0:a", "-map", "1:v", "-c", "copy",
                                "-disposition:v", "attached_pic", "-id3v2_version", "4",
                                "-metadata", "title=Song", "-metadata", "artist=AC", song}));

        const Reply reply = Upload(testing::ReadFile(song), "?filename=covered.mp3");
        ASSERT_EQ(reply.result_int(), 200);
        const nlohmann::json item = Json(reply);
        EXPECT_EQ(item.value("title", ""), "Song");
        EXPECT_EQ(item.value("artist", ""), "AC");
        if (row.kept) {
            EXPECT_EQ(item.value("thumbnail", ""), HexEncode(*Sha256File(cover)) + ".jpg");
            std::error_code missing;
            EXPECT_EQ(std::filesystem::file_size(
                          dir_.path() + "/data/cache/" + item.value("thumbnail", "none"), missing),
                      row.cover);
        } else {
            EXPECT_FALSE(item.contains("thumbnail"));
        }
    }
}

TEST_F(UploadRoutesTest, UploadAndUrlNeedTheUploadPrivilege) {
    const std::string alice = As(*botA_, userA_);  // LOGIN | PLAYBACK
    auto upload = Send("POST", "/api/v1/bot/upload?filename=x.wav", alice, Wav(1000));
    EXPECT_EQ(upload.result_int(), 403);
    EXPECT_EQ(upload.body(), "Forbidden\n");
    EXPECT_THAT(Messages(*botA_), Contains("User may not uploadalice"));
    auto url = Send("POST", "/api/v1/bot/url", alice, R"({"url":"https://example.com/x"})");
    EXPECT_EQ(url.result_int(), 403);
    EXPECT_THAT(Messages(*botA_), Contains("User may not add urlsalice"));
    EXPECT_THAT(botA_->FilesSnapshot(), IsEmpty());
    EXPECT_THAT(FileNamesIn(TmpDir()), IsEmpty());
}

TEST_F(UploadRoutesTest, UrlItemsAndTheirRefusals) {
    const std::string folder = AddFolder(*botA_, "Streams");
    const std::string admin = As(*botA_, adminA_);
    struct Case {
        std::string body;
        std::string reply;
    } cases[] = {
        {R"({"url":"http://example.com/a.mp3"})", R"({"success": true})"},
        {R"({"URL":"https://example.com/b","title":"Bee","parent":")" + folder + "\"}",
         R"({"success": true})"},
        {"{}", R"({"success":false,"code":406})"},
        {R"({"url":5})",
         R"({"success":false,"code":406,"error":"cannot decode number into text for key url"})"},
        {"not json", R"({"success":false,"code":406,"error":"invalid JSON input"})"},
        {R"({"url":"https://www.twitch.tv/someone"})", R"({"success": false})"},
        {R"({"url":"ftp://example.com/a.mp3"})", R"({"success": false})"},
    };
    for (const auto& c : cases) {
        auto res = Send("POST", "/api/v1/bot/url", admin, c.body);
        EXPECT_EQ(res.result_int(), 200) << c.body;
        EXPECT_EQ(res.body(), c.reply) << c.body;
    }
    EXPECT_THAT(Messages(*botA_), Contains("Blocked twitch."));
    std::map<std::string, std::string> parentByTitle;
    for (const auto& f : botA_->FilesSnapshot())
        if (f->Type == kMediaTypeUrl) parentByTitle[f->Title] = f->ParentUUID;
    EXPECT_EQ(parentByTitle, (std::map<std::string, std::string>{{"http://example.com/a.mp3", ""},
                                                                 {"Bee", folder}}));
}

}  // namespace
}  // namespace vcjuke::routestest
