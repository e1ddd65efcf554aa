// URL sources pass the fetch guard on every hop, and are requested with the
// characters a request line cannot carry escaped.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/config.h"
#include "decoder/av_decoder.h"
#include "support/loopback_http.h"
#include "test_support.h"

namespace decoder {
namespace {

using testing::Media;
using vcjuke::testing::HttpAnswer;
using vcjuke::testing::LoopbackHttp;

// The allowed networks for one test; the suite's own afterwards.
class AllowedNetworks {
public:
    explicit AllowedNetworks(std::vector<std::string> networks)
        : saved_(vcjuke::MutableConfig().FetchAllowedNetworks) {
        vcjuke::MutableConfig().FetchAllowedNetworks = std::move(networks);
    }
    ~AllowedNetworks() { vcjuke::MutableConfig().FetchAllowedNetworks = saved_; }

private:
    std::vector<std::string> saved_;
};

// A WAV for any target, or a redirect where the table says so.
std::function<HttpAnswer(const std::string&)> Site(std::map<std::string, std::string> redirects) {
    const std::vector<uint8_t> bytes = testing::ReadBytes(Media::Get().Source());
    const std::string wav(bytes.begin(), bytes.end());
    return [wav, redirects](const std::string& target) {
        auto to = redirects.find(target);
        if (to != redirects.end()) return HttpAnswer{302, "text/plain", "", to->second};
        return HttpAnswer{200, "audio/wav", wav};
    };
}

AVDecoder::Status Open(const std::string& url) {
    auto dec = AVDecoder::Create();
    dec->Init();
    AVDecoder::Status status = dec->Open(url, SourceKind::kUrl);
    dec->Free();
    return status;
}

TEST(GuardedSource, RedirectsToARefusedAddressAreNeverFollowed) {
    AllowedNetworks only({"127.0.0.2/32"});
    LoopbackHttp refused(Site({}), "127.0.0.3");
    LoopbackHttp outside(
        Site({{"/away", refused.Url("/x.wav")},
              {"/stay", "/x.wav"},
              {"/numeric", "http://2130706435:" + std::to_string(refused.port()) + "/x.wav"}}),
        "127.0.0.2");

    // The allowed site plays, also behind a redirect of its own.
    EXPECT_TRUE(Open(outside.Url("/x.wav")).ok());
    EXPECT_TRUE(Open(outside.Url("/stay")).ok());

    struct Case {
        std::string url;
        std::string host;
    };
    for (const Case& c : std::vector<Case>{{outside.Url("/away"), "127.0.0.3"},
                                           {outside.Url("/numeric"), "2130706435"},
                                           {refused.Url("/x.wav"), "127.0.0.3"}}) {
        SCOPED_TRACE(c.url);
        const AVDecoder::Status status = Open(c.url);
        EXPECT_EQ(status.error, AVDecoder::kCouldNotOpen);
        EXPECT_EQ(status.refusedHost, c.host);
    }
    EXPECT_TRUE(refused.Requests().empty());
}

TEST(GuardedSource, PastedCharactersAreEscapedInTheRequest) {
    LoopbackHttp site(Site({}));
    const std::string base = site.Url("");
    struct Case {
        std::string url;
        std::string requested;
    };
    for (const Case& c : std::vector<Case>{
             {base + "/media/café.wav", "GET /media/caf%C3%A9.wav"},
             {base + "/a b.wav", "GET /a%20b.wav"},
             {base + "/x|y.wav?a=[1]", "GET /x%7Cy.wav?a=%5B1%5D"},
             {base + "/done%20already.wav", "GET /done%20already.wav"},
         }) {
        SCOPED_TRACE(c.url);
        const std::size_t before = site.Requests().size();
        EXPECT_TRUE(Open(c.url).ok());
        ASSERT_GT(site.Requests().size(), before);
        EXPECT_EQ(site.Requests()[before], c.requested);
    }
}

}  // namespace
}  // namespace decoder
