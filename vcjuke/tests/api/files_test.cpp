// Pages, file routes, compression, and the router's answers to unknown
// paths and methods.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "route_fixture.h"

namespace vcjuke::routestest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class FilesTest : public RouteFixture {
protected:
    std::string base() const { return dir_.path(); }
    void Write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(base() + "/" + rel).parent_path());
        testing::WriteFile(base() + "/" + rel, text);
    }
};

TEST_F(FilesTest, PagesComeFromTheBuiltInSetAndGzipOnlyWhenAccepted) {
    Write("static/index.html", "<!DOCTYPE html><p>local copy</p>");  // ignored: built-in set
    Serve();
    for (const auto& [path, file] : {std::pair{"/", "index.html"}, {"/sso", "sso.html"}}) {
        const std::string page = testing::ReadFile(std::string(ROUTES_WEB_DIR "/") + file);
        auto plain = Get(path);
        EXPECT_EQ(plain.result_int(), 200) << path;
        EXPECT_EQ(plain.body(), page) << path;
        EXPECT_EQ(plain["Content-Type"], "text/html; charset=utf-8") << path;
        EXPECT_EQ(plain["Content-Encoding"], "") << path;

        auto other = Get(path, "Accept-Encoding: deflate, br\r\n");
        EXPECT_EQ(other["Content-Encoding"], "") << path;
        EXPECT_EQ(other.body(), page) << path;

        auto zipped = Get(path, "Accept-Encoding: gzip, deflate\r\n");
        EXPECT_EQ(zipped.result_int(), 200) << path;
        EXPECT_EQ(zipped["Content-Encoding"], "gzip") << path;
        EXPECT_EQ(zipped["Content-Type"], "text/html; charset=utf-8") << path;
        EXPECT_EQ(zipped["Vary"], "") << path;  // compress adds none on pages
        EXPECT_EQ(webtest::Gunzip(zipped.body()), page) << path;
    }
    EXPECT_THAT(Get("/").body(), HasSubstr("/js/base.js"));
    EXPECT_THAT(Get("/sso").body(), HasSubstr("transitToken"));
    // No /css in the set; compressed file routes always vary.
    auto css = Get("/css/site.css");
    EXPECT_EQ(css.result_int(), 404);
    EXPECT_EQ(css["Vary"], "Accept-Encoding");
    EXPECT_EQ(Get("/js/base.js")["Vary"], "Accept-Encoding");
    // /assets exists only with the local file system.
    EXPECT_EQ(Get("/assets/a.txt").result_int(), 301);
}

TEST_F(FilesTest, UnknownPathsRedirectIntoTheApplication) {
    Serve();
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* location;
    } cases[] = {
        {"GET", "/settings", 301, "/#/settings"},
        {"GET", "/x?y=1", 301, "/#/x?y=1"},
        {"GET", "/a//b/", 301, "/#/a/b/"},
        {"GET", "/some/client/path", 301, "/#/some/client/path"},
        {"POST", "/nothing", 301, "/#/nothing"},
        {"POST", "/", 405, ""},
        {"HEAD", "/", 405, ""},
        {"GET", "/api/v1/bot/login", 405, ""},
        {"DELETE", "/api/v1/botId", 405, ""},
    };
    for (const auto& c : cases) {
        auto res = webtest::Fetch(Port(), c.method, c.target);
        EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
        EXPECT_EQ(res["Location"], c.location) << c.method << " " << c.target;
        if (c.status == 405 && std::string_view(c.method) != "HEAD") {
            EXPECT_EQ(res.body(), "Method Not Allowed\n");
        }
    }
}

TEST_F(FilesTest, CacheServesCoversOnlyAndAlwaysSaysHowLongToKeepThem) {
    Write("data/cache/cover.jpg", "\xff\xd8\xff\xe0 not really a jpeg");
    Write("data/db/secret.txt", "SECRET");
    Write("config.ini", "SECRET = 1\n");
    fs::create_directories(base() + "/data/cache/sub");
    fs::create_symlink(base() + "/data/db/secret.txt", base() + "/data/cache/link.jpg");
    fs::create_symlink("../db", base() + "/data/cache/dblink");
    Serve();

    auto cover = Get("/cache/cover.jpg");
    EXPECT_EQ(cover.result_int(), 200);
    EXPECT_EQ(cover.body(), "\xff\xd8\xff\xe0 not really a jpeg");
    EXPECT_EQ(cover["Content-Type"], "image/jpeg");
    EXPECT_EQ(cover["Cache-Control"], "max-age=2678400, public");
    EXPECT_EQ(cover["Pragma"], "cache");

    for (const char* target :
         {"/cache/", "/cache/sub", "/cache/sub/", "/cache/missing.jpg", "/cache/link.jpg",
          "/cache/dblink/secret.txt", "/cache/..%2fdb%2fsecret.txt", "/cache/%2e%2e/db/secret.txt",
          "/cache/%2E%2E%2F%2E%2E%2Fconfig.ini", "/cache//data/db/secret.txt",
          "/cache/sub/..%2f..%2fdb/secret.txt", "/cache/%00cover.jpg"}) {
        auto res = Get(target);
        EXPECT_NE(res.result_int(), 200) << target;
        EXPECT_THAT(res.body(), Not(HasSubstr("SECRET"))) << target;
        if (res.result_int() == 404) {
            EXPECT_EQ(res["Cache-Control"], "max-age=2678400, public") << target;
        }
    }
    EXPECT_EQ(Get("/cache/").result_int(), 404);
}

TEST_F(FilesTest, LocalFileSystemIsReadOnEveryRequest) {
    Write("static/index.html", "<!DOCTYPE html><p>local copy</p>");
    Write("static/js/base.js", "var version = 1;\n");
    Write("static/favicon.ico", std::string("\0\0\1\0", 4));
    Write("assets/a/b.txt", "asset text\n");
    Write("secret.txt", "SECRET");
    options_.enableLocalFS = true;
    Serve();

    EXPECT_EQ(Get("/").body(), "<!DOCTYPE html><p>local copy</p>");
    auto script = Get("/js/base.js", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(script["Content-Encoding"], "gzip");
    EXPECT_EQ(webtest::Gunzip(script.body()), "var version = 1;\n");
    EXPECT_THAT(std::string(script["Content-Type"]), HasSubstr("javascript"));
    Write("static/js/base.js", "var version = 2;\n");
    EXPECT_EQ(Get("/js/base.js").body(), "var version = 2;\n");
    EXPECT_EQ(Get("/favicon.ico").result_int(), 200);

    auto asset = Get("/assets/a/b.txt");
    EXPECT_EQ(asset.result_int(), 200);
    EXPECT_EQ(asset.body(), "asset text\n");
    EXPECT_EQ(Get("/assets/..%2fsecret.txt").result_int(), 404);
    EXPECT_EQ(Get("/assets/a/").result_int(), 404);
    EXPECT_EQ(Get("/js/..%2f..%2fsecret.txt").result_int(), 404);

    // A missing page is an empty 200 reply and a line on the process log.
    auto sso = Get("/sso");
    EXPECT_EQ(sso.result_int(), 200);
    EXPECT_EQ(sso.body(), "");
    bool logged = false;
    for (const auto& line : ProcessLog())
        logged = logged || line.starts_with("Error: SSO-File could not be served. ");
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vcjuke::routestest
