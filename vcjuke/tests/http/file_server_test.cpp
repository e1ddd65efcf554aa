/*
 * Serves a temporary cache directory over HTTP and checks both what it delivers and what it
 * refuses. Requests pass the router, then the wrapper that adds cache headers, then the file
 * server, which drops the /cache prefix and asks a source bound to the directory. Readable files
 * and links placed around that directory give the refusal cases something real to reach. A table
 * test covers the path conversion by itself, without a server.
 */
#include "http/file_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/gzip_writer.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace {

using namespace webtest;
namespace fs = std::filesystem;

// Creates missing parent directories, so tests can write nested paths directly. The file is closed
// on return.
void WriteFile(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// A base directory with data/cache, a secret file beside it and links.
class FileServerTest : public ::testing::Test {
protected:
    vcjuke::testing::TempDir temp_{"vcjuke-web"};
    void SetUp() override {
        base = temp_.path();
        cache = base / "data" / "cache";
        WriteFile(cache / "cover.png", "\x89PNG\r\n\x1a\n....");
        WriteFile(cache / "a b.jpg", "\xFF\xD8\xFF\xE0 jpeg");
        WriteFile(cache / "noext", "<html><body>x</body></html>");
        WriteFile(cache / "sub" / "inner.css", "body{}");
        WriteFile(base / "data" / "secret.txt", "secret");
        WriteFile(base / "config.ini", "Token = 1");
        // The first link leaves the served directory and must be refused; the second is relative
        // to its own place and stays inside, so it must work. The third points to the parent of
        // the cache, where secret.txt lies.
        fs::create_symlink(base / "config.ini", cache / "link-out.txt");
        fs::create_symlink("sub/inner.css", cache / "link-in.css");
        fs::create_directory_symlink(base / "data", cache / "dirlink");

        auto r = std::make_shared<router::Router>();
        auto source = std::make_shared<vcjuke::DirectoryFileSource>(cache);
        // The cache headers wrap the file server from outside, so they reach its error replies as
        // well. With the prefix removed, /cache/cover.png is looked up as /cover.png.
        r->Handler(
            "GET", "/cache/*all",
            vcjuke::maxAgeHandler(2678400, std::make_shared<vcjuke::FileServer>(source, "/cache")));
        r->NotFound =
            Func([](router::ResponseWriter& w, router::Request&) { router::StatusReply(w, 404); });
        server = std::make_unique<RunningServer>(r);
    }
    void TearDown() override { server.reset(); }

    int Status(const std::string& target) {
        return Fetch(server->Port(), "GET", target).result_int();
    }

    fs::path base, cache;
    std::unique_ptr<RunningServer> server;
};

TEST_F(FileServerTest, ServesFilesWithTypeLengthAndCacheHeaders) {
    auto png = Fetch(server->Port(), "GET", "/cache/cover.png");
    EXPECT_EQ(png.result_int(), 200);
    EXPECT_EQ(png[http::field::content_type], "image/png");
    // Eight signature bytes and four dots make 12.
    EXPECT_EQ(png[http::field::content_length], "12");
    EXPECT_EQ(png[http::field::cache_control], "max-age=2678400, public");
    EXPECT_EQ(png[http::field::pragma], "cache");

    auto spaced = Fetch(server->Port(), "GET", "/cache/a%20b.jpg");
    EXPECT_EQ(spaced.result_int(), 200);
    EXPECT_EQ(spaced[http::field::content_type], "image/jpeg");

    // With no extension to go by, the type has to come from the content.
    auto sniffed = Fetch(server->Port(), "GET", "/cache/noext");
    EXPECT_EQ(sniffed[http::field::content_type], "text/html; charset=utf-8");

    EXPECT_EQ(Fetch(server->Port(), "GET", "/cache/sub/inner.css").body(), "body{}");
    EXPECT_EQ(Fetch(server->Port(), "GET", "/cache/link-in.css").body(), "body{}");

    // A 404 below /cache carries the cache headers too.
    auto missing = Fetch(server->Port(), "GET", "/cache/nothing.png");
    EXPECT_EQ(missing.result_int(), 404);
    EXPECT_EQ(missing[http::field::cache_control], "max-age=2678400, public");
}

TEST_F(FileServerTest, NothingOutsideTheRootAndNoListings) {
    // Directories come first, then climbs written plainly or with %2e for a dot and %2f for a
    // slash, a doubled slash, the two outward links, encoded NUL bytes and an invalid escape. From
    // /cache/sub two steps up lead to data, where secret.txt really exists.
    const char* refused[] = {
        "/cache/",
        "/cache/sub",
        "/cache/sub/",
        "/cache/../secret.txt",
        "/cache/%2e%2e/secret.txt",
        "/cache/sub/%2E%2E/%2e%2e/secret.txt",
        "/cache/..%2fsecret.txt",
        "/cache/sub/..%2f..%2fsecret.txt",
        "/cache//data/secret.txt",
        "/cache/link-out.txt",
        "/cache/dirlink/secret.txt",
        "/cache/%00cover.png",
        "/cache/cover.png%00",
        "/cache/%zz",
    };
    for (const char* target : refused) {
        auto res = Fetch(server->Port(), "GET", target);
        // Either status will do, since a malformed target may be rejected before any file lookup.
        EXPECT_TRUE(res.result_int() == 404 || res.result_int() == 400) << target;
        // The word is both the file's content and part of its name, so an error reply may not
        // repeat the requested path either.
        EXPECT_EQ(res.body().find("secret"), std::string::npos) << target;
        EXPECT_EQ(res.body().find("Token"), std::string::npos) << target;
    }
}

// Escapes are decoded before the path is split, so %2F..%2F counts as a parent step. Such a step
// is refused even where it would stay inside, as in /a/.., while empty and single-dot segments are
// just dropped. A NUL or a cut-off escape gives no path, and empty input means the root.
TEST(ConfinedFilePath, Table) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/a/b.png", "/a/b.png"},
        {"/a%20b", "/a b"},
        {"//a//b", "/a/b"},
        {"/./a", "/a"},
        {"/a/..", std::nullopt},
        {"/%2e%2e/x", std::nullopt},
        {"/a%2F..%2Fb", std::nullopt},
        {"/a%00", std::nullopt},
        {"/%", std::nullopt},
        {"", "/"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vcjuke::ConfinedFilePath(in), want) << in;
}

}  // namespace
