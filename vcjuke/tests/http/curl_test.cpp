// The server as curl sees it: large uploads send "Expect: 100-continue".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "http/reply.h"
#include "http/request_body.h"
#include "support/temp_dir.h"
#include "test_server.h"
#include "support/shell.h"

namespace {

using namespace webtest;
namespace fs = std::filesystem;

// Only the output comes back, so a failed command shows up as text that doesn't match in the test.
std::string RunCommand(const std::string& cmd) { return vcjuke::testing::RunShell(cmd).output; }

class CurlTest : public ::testing::Test {
protected:
    vcjuke::testing::TempDir temp_{"vcjuke-web"};
    void SetUp() override {
        dir = temp_.path();
        upload = dir / "upload.bin";
        // The stream is a temporary that closes at the end of the statement, so all 3145728 bytes
        // are on disk before curl reads them.
        std::ofstream(upload, std::ios::binary) << std::string(3 << 20, 'u');

        auto r = std::make_shared<router::Router>();
        r->POST("/upload",
                [this](router::ResponseWriter& w, router::Request& req, const router::Params&) {
                    // The limit of 10 MiB is well above the 3 MiB sent. A failed save still
                    // answers with status 200, and only the body, the error text instead of a
                    // number, tells it apart.
                    std::error_code ec;
                    auto path = vcjuke::SaveBodyToTempFile(req, dir, 10 << 20, ec);
                    w.Write(path ? std::to_string(fs::file_size(*path)) : ec.message());
                });
        // Neither this handler nor the next reads the body: curl must get the refusal although its
        // upload was not consumed.
        r->POST("/denied", [](router::ResponseWriter& w, router::Request&, const router::Params&) {
            vcjuke::WriteStatusReply(w, 401);
        });
        r->POST("/quota", [](router::ResponseWriter& w, router::Request&, const router::Params&) {
            vcjuke::ReplyRequestTooLarge(w);
        });
        server = std::make_unique<RunningServer>(r);
    }
    void TearDown() override { server.reset(); }

    // "<status>\n<body>" of a curl upload.
    std::string Upload(const std::string& path) {
        // The doubled backslash leaves \n for curl to expand, which puts the status on a line of
        // its own. With 2>&1 curl's own errors land in the compared string.
        return RunCommand("curl -s -S -o - -w '\\n%{http_code}' --data-binary @'" +
                          upload.string() + "' http://127.0.0.1:" + std::to_string(server->Port()) +
                          path + " 2>&1");
    }

    fs::path dir, upload;
    std::unique_ptr<RunningServer> server;
};

TEST_F(CurlTest, UploadsAndRefusals) {
    EXPECT_EQ(Upload("/upload"), std::to_string(3 << 20) + "\n200");
    // The first newline belongs to the reply's body, the second to curl's -w format. The 413 body
    // below has no newline of its own, hence only one there.
    EXPECT_EQ(Upload("/denied"), "Unauthorized\n\n401");
    EXPECT_EQ(Upload("/quota"), "Request too large\n413");
}

}  // namespace
