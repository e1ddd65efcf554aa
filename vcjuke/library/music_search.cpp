/*
 * Searches a music proxy over HTTP and returns hits whose stream addresses are sealed.
 * GetSearchResult encodes the query, fetches the play list and passes the body to
 * ParseSearchReply, which calls back into EncryptURL for each stream line. DecryptUrl reverses
 * that sealing later. Both directions share Key, so Init must run before either, and running it
 * again makes addresses sealed earlier unreadable. Configure supplies the host and port that the
 * request uses.
 */
#include "library/music_search.h"

#include <re2/re2.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <vector>

#include "core/log.h"
#include "util/crypto_util.h"
#include "util/plugin_http_client.h"

namespace vcjuke {

namespace {

constexpr size_t kMaxReplyLine = 65536;
constexpr size_t kNonceBytes = crypto_box_NONCEBYTES;
// Stops the build if the library's sizes ever differ from the sealed layout the header describes.
static_assert(kNonceBytes == 24 && crypto_box_MACBYTES == 16);

// A proxy that stops sending holds a web request's thread; one that keeps
// sending, however slowly, is waited for.
constexpr std::chrono::seconds kProxyIdleTimeout{60};

// Compiled once, on first use. The seconds may be missing but the title may not, and a negative
// length such as "-1" does not match, so that line is skipped like any other "#" line. Only the
// first comma separates: "#EXTINF:215,A, B" gives the title "A, B".
const RE2& extinfPattern() {
    static const RE2 pattern = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);  // titles are bytes
        return RE2("^#EXTINF:([0-9]*),(.+)$", options);
    }();
    return pattern;
}

// Digits as a number; 0 when empty or out of range.
int64_t secondsOf(const std::string& digits) {
    // RE2 reports a number too large for int64_t as a failed match, which is how overflow ends up
    // as 0.
    int64_t value = 0;
    if (digits.empty() || !RE2::FullMatch(digits, "([0-9]+)", &value)) return 0;
    return value;
}

}  // namespace

// Encoding works on bytes, so a space becomes "%20" and a two-byte UTF-8 letter becomes two
// escapes.
std::string UrlEncoded(std::string_view text) {
    return boost::urls::encode(boost::urls::string_view(text.data(), text.size()),
                               boost::urls::unreserved_chars);
}

PluginSearch ParseSearchReply(std::string_view body,
                              const std::function<std::string(const std::string&)>& seal) {
    PluginSearch search;
    std::string pending_title;
    int64_t pending_length = 0;
    bool pending = false;
    while (!body.empty()) {
        const size_t end = body.find('\n');
        // When no newline is left, end is npos and substr takes the whole rest, so a last line
        // without a newline is still read.
        std::string_view line = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Measured without the line ending; exactly 65536 bytes still pass. Hits gathered so far
        // are dropped, so an error never comes with partial results.
        if (line.size() > kMaxReplyLine) {
            search.results.clear();
            search.error = "reply line longer than " + std::to_string(kMaxReplyLine) + " bytes";
            return search;
        }
        if (line.empty()) continue;
        // Blank lines and other "#" lines leave the pending title alone, so an address after them
        // still gets it.
        if (line.front() == '#') {
            std::string digits, title;
            if (RE2::FullMatch(line, extinfPattern(), &digits, &title)) {
                pending_title = std::move(title);
                pending_length = secondsOf(digits);
                pending = true;
            }
            continue;
        }
        PluginSearchResult hit;
        const std::string stream(line);
        hit.Url = seal(stream);
        if (pending) {
            hit.Title = pending_title;
            hit.Length = pending_length;
        } else {
            hit.Title = stream;
        }
        search.results.push_back(std::move(hit));
        // One "#EXTINF" line describes one stream; without this reset the next bare address would
        // inherit its title.
        pending = false;
    }
    return search;
}

void GMusicPlugin::Init() {
    // The library's own set-up; sealing depends only on the key below, so a
    // failed self-test of the library changes nothing here.
    if (sodium_init() < 0) LogLine("plugin", "libsodium could not initialise");
    const std::vector<uint8_t> key = RandomBytes(Key.size());
    std::copy(key.begin(), key.end(), Key.begin());
}

void GMusicPlugin::Configure(const toml::table& section) {
    // A setting that is absent or not convertible to the wanted type keeps its current value.
    if (auto v = section["Hostname"].value<std::string>()) Hostname = *v;
    if (auto v = section["Port"].value<int64_t>()) Port = *v;
    if (auto v = section["AllAccess"].value<bool>()) AllAccess = *v;
}

// A fresh nonce is drawn for each call, so the same address seals differently every time. A
// 100-byte address gives 24 + 16 + 100 = 140 bytes, or 188 Base64 characters.
std::string GMusicPlugin::EncryptURL(const std::string& url) const {
    std::vector<uint8_t> sealed = RandomBytes(kNonceBytes);
    sealed.resize(kNonceBytes + crypto_box_MACBYTES + url.size());
    crypto_box_easy_afternm(sealed.data() + kNonceBytes,
                            reinterpret_cast<const unsigned char*>(url.data()), url.size(),
                            sealed.data(), Key.data());
    return Base64Encode(sealed);
}

std::string GMusicPlugin::DecryptUrl(const std::string& sealed) const {
    if (sealed.empty()) return {};
    std::vector<unsigned char> bytes(sealed.size());
    size_t length = 0;
    // With no ignored characters and no end pointer, the whole input has to be valid Base64;
    // trailing text makes the call fail.
    if (sodium_base642bin(bytes.data(), bytes.size(), sealed.data(), sealed.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    // This check and the next keep the unsigned subtractions from wrapping around on short input.
    if (length <= kNonceBytes) return {};
    const size_t box_length = length - kNonceBytes;
    if (box_length < crypto_box_MACBYTES) return {};
    std::string url(box_length - crypto_box_MACBYTES, '\0');
    // The authenticator is verified before anything is decrypted, so a changed byte or another key
    // yields an empty string.
    if (crypto_box_open_easy_afternm(reinterpret_cast<unsigned char*>(url.data()),
                                     bytes.data() + kNonceBytes, box_length, bytes.data(),
                                     Key.data()) != 0)
        return {};
    return url;
}

PluginSearch GMusicPlugin::GetSearchResult(const std::string& query) const {
    // The query is encoded so that characters like "&" cannot end the parameter; the same text is
    // sent as title and as artist.
    const std::string q = UrlEncoded(query);
    HttpRequest request;
    request.url = "http://" + Hostname + ":" + std::to_string(Port) +
                  "/get_by_search?type=matches&title=" + q + "&artist=" + q + "&num_tracks=25";
    request.idle_timeout = kProxyIdleTimeout;
    PluginHttpClient http;
    HttpResult reply = http.Perform(request);
    if (!reply.ok()) {
        PluginSearch failed;
        failed.error = reply.failure.message;
        return failed;
    }
    // The callback holds this only while ParseSearchReply runs, so it cannot outlive the plug-in.
    return ParseSearchReply(reply.response->body,
                            [this](const std::string& url) { return EncryptURL(url); });
}

}  // namespace vcjuke
