// "-update" of the real program against the stand-in release service: each
// outcome of a run, with the executable replaced only by a release whose
// digest and signature (made by openssl with a test P-384 key) hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/bot_process.h"
#include "support/shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/crypto_util.h"
#include "util/encodings.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// A shell command's standard output, or nothing when it failed.
std::optional<std::string> Shell(const std::string& command) {
    vcjuke::testing::ShellResult result = vcjuke::testing::RunShell(command);
    if (result.status != 0) return std::nullopt;
    return result.output;
}

std::string DigestOf(const std::string& path) {
    auto digest = Sha256File(path);
    return digest ? Base64Encode(*digest) : "";
}

// The signature record of an openssl DER signature: rLen, sLen (little
// endian), then r and s.
std::vector<uint8_t> RecordOf(const std::string& der) {
    // d2i_ECDSA_SIG advances the pointer it is given, hence the separate p. Input that is no DER
    // signature, such as empty text, gives null and so an empty record.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!sig) return {};
    // BN_num_bytes does not count leading zero bytes, so r and s of a P-384 signature have at most
    // 48 bytes and now and then fewer; the record has to state the real sizes. Such a length fits
    // the low byte, which leaves each high byte zero: 48, 0, 48, 0 and then 96 bytes make a full
    // record of 100.
    std::vector<uint8_t> r(BN_num_bytes(ECDSA_SIG_get0_r(sig)));
    std::vector<uint8_t> s(BN_num_bytes(ECDSA_SIG_get0_s(sig)));
    BN_bn2bin(ECDSA_SIG_get0_r(sig), r.data());
    BN_bn2bin(ECDSA_SIG_get0_s(sig), s.data());
    ECDSA_SIG_free(sig);
    std::vector<uint8_t> record = {static_cast<uint8_t>(r.size()), 0,
                                   static_cast<uint8_t>(s.size()), 0};
    record.insert(record.end(), r.begin(), r.end());
    record.insert(record.end(), s.begin(), s.end());
    return record;
}

// Shows whether a file was replaced or written to without comparing contents: a new file put in
// its place has another inode, and a write in place moves the modification time.
struct FileIdentity {
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileIdentity& o) const {
        return inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
FileIdentity IdentityOf(const std::string& path) {
    // Zeroed first, so a failed stat gives an identity of zeros, which does not match an existing
    // executable.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_ino, st.st_size, st.st_mtim};
}

// The key pair, the release and its signature are made once and shared by the suite, while each
// test has its own base directory holding the program. A test that needs the service calls Serve,
// which also sets the two environment variables, before it runs the program; a run without Serve
// has neither an address nor a key.
class SelfUpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = new TempDir();
        const std::string key = keys_->path() + "/key.pem";
        ASSERT_TRUE(Shell("openssl ecparam -name secp384r1 -genkey -noout -out '" + key + "'"));
        // With -w0 the encoded key has no line breaks and can go into an environment variable as
        // it is.
        auto spki =
            Shell("openssl ec -in '" + key + "' -pubout -outform DER 2>/dev/null | base64 -w0");
        ASSERT_TRUE(spki);
        publicKey_ = *spki;
        release_ = "#!/bin/sh\necho released\n";
        WriteFile(keys_->path() + "/release", release_);
        ASSERT_TRUE(Shell("openssl dgst -sha256 -sign '" + key + "' -out '" + keys_->path() +
                          "/release.sig' '" + keys_->path() + "/release'"));
        goodRecord_ = Base64Encode(RecordOf(ReadFile(keys_->path() + "/release.sig")));
        ASSERT_FALSE(goodRecord_.empty());
        ownDigest_ = DigestOf(VcjukeBinary());
    }
    static void TearDownTestSuite() { delete keys_; }

    static std::string VcjukeBinary() {
        TempDir probe;
        return fs::canonical(LinkBotBinary(probe.path())).string();
    }

    void SetUp() override {
        // The program's own file in the base directory: the run replaces it.
        std::error_code linked;
        // The error code keeps a failed link, for instance across file systems, from throwing; a
        // copy then takes its place. Either way the contents are the binary's, so ownDigest_ is
        // the digest of exe() too.
        fs::create_hard_link(VcjukeBinary(), exe(), linked);
        if (linked) fs::copy_file(VcjukeBinary(), exe());
        fs::create_directories(root());
        WriteFile(base() + "/config.ini", InstallationConfig(base()));
        before_ = IdentityOf(exe());
    }
    // The variables set by Serve belong to the test process and would carry over into later tests,
    // among them the one that needs a run without a key.
    void TearDown() override {
        if (service_) {
            service_->Signal(SIGTERM);
            service_->Wait(5s);
        }
        ::unsetenv("VCJUKE_TEST_RELEASE_BASE");
        ::unsetenv("VCJUKE_TEST_RELEASE_KEY");
    }

    std::string base() const { return dir_.path(); }
    std::string exe() const { return base() + "/vcjuke"; }
    std::string root() const { return base() + "/releases"; }

    // Serves `versions` as the manifest and the release as "2.0-r.dat".
    void Serve(const Json& versions, bool gzip = false) {
        WriteFile(root() + "/manifest.json", Json{{"versions", versions}}.dump());
        WriteFile(root() + "/2.0-r.dat", release_);
        std::vector<std::string> argv = {
            "/usr/bin/python3", RELEASE_SERVICE_SCRIPT, "--root", root(),
            "--port-file",      base() + "/port",       "--log",  base() + "/requests.jsonl"};
        if (gzip) argv.push_back("--gzip");
        service_ = std::make_unique<ChildProcess>(argv, base());
        // The address below is built from the contents of this file, so it has to exist first. A
        // file left by an earlier service would end the wait at once and give the old port.
        ASSERT_TRUE(WaitUntil([&] { return PathExists(base() + "/port"); }, 10s));
        ::setenv("VCJUKE_TEST_RELEASE_BASE",
                 ("http://127.0.0.1:" + ReadFile(base() + "/port") + "/vcjuke/updates/linux/amd64")
                     .c_str(),
                 1);
        ::setenv("VCJUKE_TEST_RELEASE_KEY", publicKey_.c_str(), 1);
    }
    std::vector<Json> Requests() {
        std::vector<Json> out;
        std::istringstream lines(ReadFile(base() + "/requests.jsonl"));
        for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
        return out;
    }

    static Json Entry(const std::string& v, int64_t t, const std::string& h,
                      const std::string& s = "") {
        return Json{{"v", v},
                    {"t", t},
                    {"h", h},
                    {"s", s},
                    {"b", "stable"},
                    {"f", 1},
                    {"p", Json::array()},
                    {"c", Json::array()}};
    }
    static std::string ReleaseDigest() {
        return Base64Encode(Sha256(release_.data(), release_.size()));
    }

    TempDir dir_;
    std::unique_ptr<ChildProcess> service_;
    FileIdentity before_;
    static inline TempDir* keys_ = nullptr;
    static inline std::string publicKey_, release_, goodRecord_, ownDigest_;
};

// The program finds itself in the manifest by its own digest, here with time 1. Both other entries
// have time 2, so their order decides. Picking "3.0" would fail the run, since its digest is mere
// text and it has no signature.
TEST_F(SelfUpdateTest, SignedNewerReleaseReplacesTheExecutable) {
    Serve(Json::array({Entry("1.0", 1, ownDigest_), Entry("2.0", 2, ReleaseDigest(), goodRecord_),
                       Entry("3.0", 2, "tie: the earlier entry wins")}));
    ProcessResult run = RunBot(base(), {"-update"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("UPDATER Update done."));
    EXPECT_EQ(ReadFile(exe()), release_);
    // The replaced program stays available beside the new one under the "_old" name.
    EXPECT_EQ(DigestOf(exe() + "_old"), ownDigest_);
    EXPECT_FALSE(PathExists(base() + "/_patch_2.0.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(exe().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // The manifest request: the updater's headers and the usage line.
    std::vector<Json> requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/vcjuke/updates/linux/amd64/manifest.json");
    EXPECT_EQ(requests[0]["headers"]["User-Agent"], "Updater");
    EXPECT_EQ(requests[0]["headers"]["X-Version-Info"],
              "Melodrift;" + ownDigest_ + ";" + Base64Encode(Sha256(nullptr, 0)) + ";0;0;0");
    EXPECT_EQ(requests[1]["path"], "/vcjuke/updates/linux/amd64/2.0-r.dat");
}

TEST_F(SelfUpdateTest, EveryFailedOrEmptyRunLeavesTheExecutableAlone) {
    // Both lengths say 49, which calls for 4 + 49 + 49 = 102 bytes, but the record has 7.
    std::vector<uint8_t> bad_lengths = {49, 0, 49, 0, 1, 2, 3};
    // The record really is 8 bytes long, so a sum kept in 16 bits would accept it and then read r
    // far past its end. The check has to add in a wider type.
    std::vector<uint8_t> wrapping = {0xff, 0xff, 0x05, 0x00, 1, 2, 3, 4};  // 4+65535+5 wraps to 8
    // Each case gives the manifest, the exit status and the texts that must appear on stderr.
    // `downloads` tells whether the run gets as far as fetching the release. In the first case the
    // own entry has time 5 against 2, so there is nothing to do and the status is 0.
    const struct {
        const char* name;
        Json versions;
        bool gzip;
        int status;
        std::vector<std::string> lines;
        bool downloads;
    } cases[] = {
        {"own release is the newest (gzip manifest)",
         Json::array({Entry("1.0", 5, ownDigest_), Entry("2.0", 2, ReleaseDigest(), goodRecord_)}),
         true,
         0,
         {"UPDATER No update available."},
         false},
        {"own release not listed",
         Json::array({Entry("2.0", 2, ReleaseDigest(), goodRecord_)}),
         false,
         1,
         {"UPDATER Could not determine own version."},
         false},
        {"no usable time stamp",
         Json::array({Entry("1.0", 0, ownDigest_), Entry("2.0", -1, ReleaseDigest(), goodRecord_)}),
         false,
         1,
         {"UPDATER Could not determine latest version"},
         false},
        {"record lengths do not add up",
         Json::array({Entry("1.0", 1, ownDigest_),
                      Entry("2.0", 2, ReleaseDigest(), Base64Encode(bad_lengths))}),
         false,
         1,
         {"UPDATER Invalid signature"},
         false},
        {"record lengths that only add up modulo 65536",
         Json::array({Entry("1.0", 1, ownDigest_),
                      Entry("2.0", 2, ReleaseDigest(), Base64Encode(wrapping))}),
         false,
         1,
         {"UPDATER Invalid signature"},
         false},
        {"digest differs from the manifest",
         Json::array({Entry("1.0", 1, ownDigest_),
                      Entry("2.0", 2, Base64Encode(Sha256("other", 5)), goodRecord_)}),
         false,
         1,
         {"Wrong hash. Sorry.", "UPDATER Wrong hash"},
         true},
        {"empty signature record",
         Json::array({Entry("1.0", 1, ownDigest_),
                      Entry("2.0", 2, ReleaseDigest(), Base64Encode(RecordOf("")))}),
         false,
         1,
         {"UPDATER Invalid signature"},
         false},
        {"unsafe version text",
         Json::array(
             {Entry("1.0", 1, ownDigest_), Entry("../2.0", 2, ReleaseDigest(), goodRecord_)}),
         false,
         1,
         {"UPDATER Invalid version"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one base directory. An old log would spoil the request count, and an old
        // port file would let Serve go on before the new service is ready.
        fs::remove(base() + "/requests.jsonl");
        fs::remove(base() + "/port");
        Serve(c.versions, c.gzip);
        ProcessResult run = RunBot(base(), {"-update"});
        service_->Signal(SIGTERM);
        service_->Wait(5s);
        service_.reset();
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const std::string& line : c.lines) EXPECT_THAT(run.err, HasSubstr(line));
        // before_ dates from SetUp, so this also shows that none of the earlier cases touched the
        // file.
        EXPECT_TRUE(IdentityOf(exe()) == before_);
        EXPECT_FALSE(PathExists(exe() + "_old"));
        EXPECT_FALSE(PathExists(base() + "/_patch_2.0.tmp"));
        std::vector<Json> requests = Requests();
        ASSERT_FALSE(requests.empty());
        // The version text and the record's lengths are checked before the download, so those
        // cases end after the manifest request. A digest can only be compared once the release is
        // there, which takes the second request.
        EXPECT_EQ(requests.size(), c.downloads ? 2u : 1u);
        if (c.gzip) {
            // dump() also turns a missing header's null into text, so the check fails instead of
            // throwing.
            EXPECT_THAT(requests[0]["headers"]["Accept-Encoding"].dump(), HasSubstr("gzip"));
        }
    }
}

TEST_F(SelfUpdateTest, ValidRecordWithAWrongSignatureIsRejected) {
    // r and s of the right size that sign nothing.
    std::vector<uint8_t> record = {48, 0, 48, 0};
    // With 48 + 48 bytes the lengths add up, and the digest in the manifest is that of the served
    // release. Both earlier checks pass, which leaves the signature itself as the reason for the
    // refusal.
    record.insert(record.end(), 96, 0x11);
    Serve(Json::array(
        {Entry("1.0", 1, ownDigest_), Entry("2.0", 2, ReleaseDigest(), Base64Encode(record))}));
    ProcessResult run = RunBot(base(), {"-update"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("Signature invalid\n"));
    EXPECT_THAT(run.err, HasSubstr("UPDATER Signature invalid"));
    EXPECT_TRUE(IdentityOf(exe()) == before_);
    EXPECT_FALSE(PathExists(base() + "/_patch_2.0.tmp"));
}

TEST_F(SelfUpdateTest, WithoutAKeyEveryRunFailsWithOneLine) {
    // Serve is not called, so no key is set and the run ends on that before anything else.
    ProcessResult run = RunBot(base(), {"-update"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("UPDATER No release-signing key in this build."));
    EXPECT_TRUE(IdentityOf(exe()) == before_);
}

}  // namespace
}  // namespace vcjuke::testing
