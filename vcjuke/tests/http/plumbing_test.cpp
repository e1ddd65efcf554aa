/*
 * Checks the small HTTP helpers one by one: content sniffing, MIME lookup, JSON replies, the
 * not-found redirect, query decoding and gzip output. No test starts a server; requests are faked
 * and replies land in a RecordingWriter, whose status, headers, body and write or flush counts are
 * then compared. Most tests walk a table of inputs and expected results, so a new case is usually
 * one more row. The gzip test unpacks the recorded body with Gunzip from test_server.h. No state
 * passes between tests, so their order does not matter.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/content_sniff.h"
#include "http/gzip_writer.h"
#include "http/mime_types.h"
#include "http/query_values.h"
#include "http/reply.h"
#include "router/fake_http.h"
#include "test_server.h"

namespace {

using webtest::FakeRequest;
using webtest::RecordingWriter;

TEST(ContentSniff, Table) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of literals holding zero bytes: "OggS\x00\x02"sv is 6 bytes,
    // while a plain literal would be cut to "OggS". Two literals are split in the middle because a
    // \x escape takes in every hex digit that follows; unsplit, the f of "ftyp" would join \x18
    // and the b of "bom" would join \xBF.
    const std::pair<std::string_view, const char*> cases[] = {
        {R"({"success":true})", "text/plain; charset=utf-8"},
        {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"  \n<html>", "text/html; charset=utf-8"},
        {"<HtMl><body>", "text/html; charset=utf-8"},
        {"<!-- comment -->", "text/html; charset=utf-8"},
        {"<p>x</p>", "text/html; charset=utf-8"},
        {"<pre>", "text/plain; charset=utf-8"},
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"\x89PNG\r\n\x1a\nrest"sv, "image/png"},
        {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
        {"GIF89a..."sv, "image/gif"},
        {"OggS\x00\x02"sv, "application/ogg"},
        {"ID3\x03"sv, "audio/mpeg"},
        {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
        {"wOF2...."sv, "font/woff2"},
        {"\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00mp42isom"sv,
         "video/mp4"},
        {"plain text\twith tabs\r\n", "text/plain; charset=utf-8"},
        {"bin\x01\x02"sv, "application/octet-stream"},
        {"\xEF\xBB\xBF"
         "bom"sv,
         "text/plain; charset=utf-8"},
    };
    for (const auto& [data, want] : cases) {
        EXPECT_EQ(vcjuke::DetectContentType(data), want) << data;
    }
    // Only the first 512 bytes count.
    EXPECT_EQ(vcjuke::DetectContentType(std::string(600, 'a') + "\x01"),
              "text/plain; charset=utf-8");
}

TEST(MimeTypes, BuiltInThenHostFilesOverride) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / ("mime-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Each stream is a temporary, so it is flushed and closed at the end of its own statement,
    // before FromFiles reads the files.
    std::ofstream(dir / "one") << "# comment\ntext/x-special  spx spy\nimage/x-mine png\n";
    std::ofstream(dir / "two") << "application/x-override spy # trailing\n";
    // List order matters: spy appears in both files and the later one must win. The path "missing"
    // is never created, so an absent file must not stop "two" from being read.
    auto t = vcjuke::MimeTypes::FromFiles({dir / "one", dir / "missing", dir / "two"});
    // Deleted before the lookups, so the expectations below rest on what FromFiles has already
    // loaded.
    std::filesystem::remove_all(dir);

    EXPECT_EQ(t.TypeByExtension(".html"), "text/html; charset=utf-8");
    EXPECT_EQ(t.TypeByExtension(".css"), "text/css; charset=utf-8");
    EXPECT_EQ(t.TypeByExtension(".js"), "application/x-javascript");
    EXPECT_EQ(t.TypeByExtension(".png"), "image/x-mine");
    // The file gives no charset; a text type gains "; charset=utf-8" on the way, while the
    // application type on the next line comes back as written.
    EXPECT_EQ(t.TypeByExtension(".spx"), "text/x-special; charset=utf-8");
    EXPECT_EQ(t.TypeByExtension(".spy"), "application/x-override");
    EXPECT_EQ(t.TypeByExtension(".SPX"), "text/x-special; charset=utf-8");
    EXPECT_EQ(t.TypeByExtension(".unknown"), "");
    // The extension comes from the last path segment and in any letter case: the dot in "a.b" must
    // not count, which the "noext" row below pins down.
    EXPECT_EQ(t.TypeByFileName("/a.b/c.Html"), "text/html; charset=utf-8");
    EXPECT_EQ(t.TypeByFileName("/a.b/noext"), "");

    const auto& sys = vcjuke::MimeTypes::System();
    EXPECT_EQ(sys.TypeByExtension(".html"), "text/html; charset=utf-8");
    // Checked only for being non-empty, since the exact type can depend on the host's own files.
    EXPECT_FALSE(sys.TypeByExtension(".js").empty());
}

TEST(Replies, FixedBodiesAndToJson) {
    EXPECT_EQ(vcjuke::toJSON(false, 500, "Could not get user"),
              R"({"success":false,"code":500,"error":"Could not get user"})");
    EXPECT_EQ(vcjuke::toJSON(true, 0), R"({"success":true,"code":0})");
    EXPECT_EQ(vcjuke::toJSON(false, 406, "'username' or 'password' not set"),
              R"({"success":false,"code":406,"error":"'username' or 'password' not set"})");
    // This form has a space after each colon and comma, unlike toJSON above, so the two are not
    // interchangeable byte for byte.
    EXPECT_EQ(vcjuke::FixedErrorJson("Too many actions."),
              R"({"success": false, "error": "Too many actions."})");
    EXPECT_EQ(vcjuke::FixedErrorJson("a \"q\" <b>"),
              R"({"success": false, "error": "a \"q\" \u003cb\u003e"})");
    // An empty error drops the key altogether instead of giving "error":"".
    EXPECT_EQ(jsonex::MarshalStandard(vcjuke::DefaultResponse{true, ""}).text,
              R"({"success":true})");
    EXPECT_EQ(jsonex::MarshalStandard(vcjuke::DefaultResponse{false, "x"}).text,
              R"({"success":false,"error":"x"})");
}

TEST(Replies, JsonWritersUseTheirEncoding) {
    // The two names given to Field belong to different encodings: the standard one writes
    // "hidden", while "-" leaves the field out of the view one, so the same record becomes {}
    // there.
    struct Rec {
        std::string Hidden = "h";
        static jsonex::Fields JsonFields() {
            return {jsonex::Field("Hidden", &Rec::Hidden, "hidden", "-")};
        }
    };
    RecordingWriter view, standard, stream;
    vcjuke::WriteViewJson(view, Rec{});
    vcjuke::WriteStandardJson(standard, Rec{});
    auto enc = vcjuke::ViewEncoder(stream);
    EXPECT_FALSE(enc.Encode(std::vector<Rec>(2)));
    EXPECT_EQ(view.body, "{}");
    EXPECT_EQ(standard.body, R"({"hidden":"h"})");
    EXPECT_EQ(stream.body, "[{},{}]\n");
    // Two records, brackets and the closing newline must reach the writer as one write, not piece
    // by piece.
    EXPECT_EQ(stream.writes, 1);
}

TEST(Replies, NotFoundLocation) {
    // Only the path is cleaned; the query is carried over untouched. "/a/./b/../c?q=/../" drops
    // "." and "b/.." to give "/a/c", then keeps "?q=/../" as it is. Escapes such as %41 stay
    // encoded.
    const std::pair<const char*, const char*> cases[] = {
        {"/settings", "/#/settings"},
        {"/x?y=1", "/#/x?y=1"},
        {"/a//b/", "/#/a/b/"},
        {"/a/./b/../c?q=/../", "/#/a/c?q=/../"},
        {"/", "/#/"},
        {"/x?", "/#/x?"},
        {"/%41b", "/#/%41b"},
        // ".." never climbs above the fragment marker: no "//" or "/\".
        {"/a/../../\\evil.com", "/#/\\evil.com"},
        {"/favicon.ico/../../etc/passwd", "/#/etc/passwd"},
        {"/..//evil.com/", "/#/evil.com/"},
        {"/../", "/#/"},
    };
    for (auto [target, want] : cases) {
        FakeRequest req("POST", target);
        EXPECT_EQ(vcjuke::NotFoundLocation(req), want) << target;
        RecordingWriter w;
        vcjuke::notFoundRedirect(w, req);
        EXPECT_EQ(w.status, 301);
        EXPECT_EQ(w.headers.Get("Location"), want);
    }
}

TEST(QueryValues, FirstFormDecodedValueOfAKey) {
    // The %26 inside url must turn into a plain & in the value, which works only if pairs are
    // split before they are decoded. Keys are decoded too: %74ag is found as "tag".
    const std::string_view query =
        "url=http%3A%2F%2F127.0.0.1%2Fa%3Fb%3D1%26c&title=Two+words%21&title=second"
        "&empty=&bare&%74ag=x&plus=a%2Bb";
    // The optional separates two cases: "empty" and "bare" are present with an empty value, while
    // "missing" gives nullopt.
    struct Case {
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"url", "http://127.0.0.1/a?b=1&c"},
        {"title", "Two words!"},
        {"empty", ""},
        {"bare", ""},
        {"tag", "x"},
        {"plus", "a+b"},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vcjuke::QueryValue(query, c.key), c.value) << c.key;
    EXPECT_EQ(vcjuke::QueryValue("", "url"), std::nullopt);
    // A malformed escape makes the whole query unreadable.
    EXPECT_EQ(vcjuke::QueryValue("a=1&b=%zz", "a"), std::nullopt);
}

TEST(GzipWriter, EmptyReplyStaysPlain) {
    RecordingWriter w;
    w.headers.Set("Content-Encoding", "gzip");
    {
        // The inner scope destroys gz before the checks, so they see the writer's final state
        // without a call to Close.
        vcjuke::GzipResponseWriter gz(w);
        gz.WriteHeader(204);
    }
    EXPECT_EQ(w.status, 204);
    // The caller had set this header beforehand; with no body there is no gzip data for it to
    // describe, so it must be gone.
    EXPECT_FALSE(w.headers.Has("Content-Encoding"));
    EXPECT_TRUE(w.body.empty());
}

TEST(GzipWriter, FlushesEveryWriteAndKeepsSetType) {
    RecordingWriter w;
    w.headers.Set("Content-Type", "application/json");
    // The length of an uncompressed body would be wrong for the compressed one, so the writer has
    // to remove it.
    w.headers.Set("Content-Length", "99");
    vcjuke::GzipResponseWriter gz(w);
    gz.Write("{\"a\":");
    // The count is remembered, not fixed, because a single write may flush more than once; the
    // second write only has to raise it.
    const int afterFirst = w.flushes;
    EXPECT_GE(afterFirst, 1);
    gz.Write("1}");
    EXPECT_GT(w.flushes, afterFirst);
    // Closing must come before Gunzip, which expects a complete stream with its end marker.
    gz.Close();
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(w.headers.Has("Content-Length"));
    EXPECT_EQ(webtest::Gunzip(w.body), "{\"a\":1}");
}

// This overload takes a request and returns a plain string, so a bare flag, an absent key, a
// missing query and a malformed one all come back as "". Code that must tell them apart needs the
// overload returning an optional.
TEST(QueryValue, DecodesLikeFormsAndTakesTheFirst) {
    const struct {
        const char* target;
        const char* key;
        const char* value;
    } cases[] = {
        {"/u?filename=a%20b+c.mp3", "filename", "a b c.mp3"},
        {"/u?folder=x&folder=y", "folder", "x"},
        {"/u?a=1&playlist=%C3%A4", "playlist", "\xC3\xA4"},
        {"/u?flag&x=1", "flag", ""},
        {"/u?x=1", "missing", ""},
        {"/u", "x", ""},
        {"/u?", "x", ""},
        {"/u?x=%zz", "x", ""},  // malformed: nothing
    };
    for (const auto& c : cases) {
        FakeRequest req("POST", c.target);
        EXPECT_EQ(vcjuke::QueryValue(req, c.key), c.value) << c.target;
    }
}

}  // namespace
