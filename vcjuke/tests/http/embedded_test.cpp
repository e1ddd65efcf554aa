/*
 * Runs a server on a set of files compiled into the test and compares its replies with the same
 * files read from the sample directory. Two routes serve single pages, the others serve files by
 * path, partly behind gzip. Failures to serve a page go through a log callback into a list shared
 * between the server's handlers and the test, so both sides take the mutex.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "http/embedded_files.h"
#include "http/gzip_writer.h"
#include "http/pages.h"
#include "test_server.h"

// Declared outside the unnamed namespace because the definition lives in another translation unit;
// inside, it would name a different function with internal linkage.
std::span<const vcjuke::EmbeddedFile> SampleUiFiles();

namespace {

using namespace webtest;

class EmbeddedTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto ui = std::make_shared<vcjuke::EmbeddedFileSource>(SampleUiFiles());
        auto r = std::make_shared<router::Router>();
        // Called while a request is handled, hence the lock; the line is copied because a
        // string_view doesn't own its text.
        auto log = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            logged.emplace_back(line);
        };
        r->GET("/", vcjuke::compress(vcjuke::ServePage(
                        ui, "/index.html", "Error: Index-File could not be served.", log)));
        r->GET("/sso", vcjuke::compress(vcjuke::ServePage(
                           ui, "/sso.html", "Error: SSO-File could not be served.", log)));
        auto files = std::make_shared<vcjuke::FileServer>(ui);
        r->Handler("GET", "/js/*all", vcjuke::compressHandler(files));
        // Images go out without the gzip wrapper, unlike scripts and style sheets.
        r->Handler("GET", "/img/*all", files);
        r->Handler("GET", "/css/*all", vcjuke::compressHandler(files));
        server = std::make_unique<RunningServer>(r);
    }

    std::mutex mutex;
    std::vector<std::string> logged;
    // Declared last and so destroyed first: the log callback uses the mutex and the list through
    // this.
    std::unique_ptr<RunningServer> server;
};

// A file that can't be opened reads as an empty string.
std::string SourceFile(const std::string& rel) {
    std::ifstream in(std::string(UI_SAMPLE_DIR) + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(EmbeddedTest, PagesAndFilesComeFromTheBuiltInSet) {
    auto page = Fetch(server->Port(), "GET", "/");
    EXPECT_EQ(page.body(), SourceFile("index.html"));
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_FALSE(page.count(http::field::content_encoding));

    auto gz = Fetch(server->Port(), "GET", "/", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(gz[http::field::content_encoding], "gzip");
    EXPECT_EQ(gz[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(Gunzip(gz.body()), SourceFile("index.html"));

    auto js = Fetch(server->Port(), "GET", "/js/base.js", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(Gunzip(js.body()), SourceFile("js/base.js"));
    EXPECT_FALSE(js[http::field::content_type].empty());
    // The handler wrapper announces that the reply depends on Accept-Encoding.
    EXPECT_EQ(js[http::field::vary], "Accept-Encoding");

    auto png = Fetch(server->Port(), "GET", "/img/logo.png");
    EXPECT_EQ(png.body(), SourceFile("img/logo.png"));
    EXPECT_EQ(png[http::field::content_type], "image/png");
}

TEST_F(EmbeddedTest, MissingFilesAndDirectories) {
    // These are a name the set lacks, two directories, a style sheet missing from the sample, and
    // a path that climbs from /js/ to a page that does exist.
    for (const char* target :
         {"/js/missing.js", "/js/", "/img/", "/css/site.css", "/js/../index.html"}) {
        EXPECT_EQ(Fetch(server->Port(), "GET", target).result_int(), 404) << target;
    }
    // A page missing from the set still gives 200, with an empty body and no gzip encoding
    // although the client accepts it; the failure is visible only in the log.
    auto sso = Fetch(server->Port(), "GET", "/sso", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(sso.result_int(), 200);
    EXPECT_TRUE(sso.body().empty());
    EXPECT_FALSE(sso.count(http::field::content_encoding));
    std::lock_guard lock(mutex);
    // Exactly one line: the 404s above didn't go through the page log.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("Error: SSO-File could not be served. ")) << logged[0];
}

}  // namespace
