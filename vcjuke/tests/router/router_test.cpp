/*
 * Drives the router through in-memory requests and checks which route answers, with which
 * parameters, and what reply comes back when none does. The dispatch tests share a route table
 * whose handlers write their route's name into both the reply and a shared record, so a test can
 * look at either. Further tests call Lookup directly, without a request, to see the handle, its
 * parameters and the trailing-slash hint. Others register conflicting patterns and compare the
 * exception texts, and the last ones cover path cleaning and percent-decoding on their own.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include "fake_http.h"
#include "router/path.h"

namespace {

using router::Params;
using router::RegistrationError;
using router::Router;
using webtest::FakeRequest;
using webtest::RecordingWriter;

// Handle that records which route ran and with which parameters.
struct Hit {
    // Keeps its values until another recorded route runs. A request that ends in a redirect or an
    // error leaves the previous hit in place.
    std::string route;
    Params params;
};

// The handler holds a reference to hit, which must therefore outlive every request served through
// it. The name is captured by value, and the parameters are copied because they are used after the
// request has ended.
router::Handle Recorder(Hit& hit, std::string name) {
    return [&hit, name](router::ResponseWriter& w, router::Request&, const Params& p) {
        hit.route = name;
        hit.params = p;
        w.Write(name);
    };
}

// Sends one request with an empty body. The request is gone on return, so a handler must copy
// whatever the test wants to look at later.
RecordingWriter Serve(Router& r, std::string method, std::string target) {
    FakeRequest req(std::move(method), std::move(target));
    RecordingWriter w;
    r.ServeHTTP(w, req);
    return w;
}

// The table mixes static paths, parameters and a catch-all, and has close neighbours such as
// /api/v1/bots and /api/v1/bot/. Some paths are registered for one method and not for others,
// which the 405 and redirect tests rely on.
class RouterDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        r.GET("/", Recorder(hit, "index"));
        r.GET("/api/v1/bots", Recorder(hit, "bots"));
        r.GET("/api/v1/bots/:botId", Recorder(hit, "bot"));
        r.POST("/api/v1/bots", Recorder(hit, "createBot"));
        r.POST("/api/v1/bots/:botId", Recorder(hit, "postBot"));
        r.GET("/x/", Recorder(hit, "x"));
        r.GET("/cache/*all", Recorder(hit, "cache"));
        r.GET("/api/v1/bot/i/:instanceId/stream/:token", Recorder(hit, "stream"));
        r.GET("/api/v1/bot/playlists/:playlistId", Recorder(hit, "playlist"));
        r.DELETE("/api/v1/bot/playlists/:playlistId/:index", Recorder(hit, "delEntry"));
        r.POST("/api/v1/bot/playlists/:playlistId/move", Recorder(hit, "move"));
        // Uses a status of its own rather than 404, so a test can tell this handler from the
        // router's built-in reply.
        r.NotFound =
            std::make_shared<router::FuncHandler>([](router::ResponseWriter& w, router::Request&) {
                w.WriteHeader(299);  // marker: reached NotFound
            });
    }

    Router r;
    Hit hit;
};

TEST_F(RouterDispatch, MatchesStaticAndParameterRoutes) {
    EXPECT_EQ(Serve(r, "GET", "/api/v1/bots").body, "bots");
    // The query is cut off before matching, so it does not end up in botId.
    EXPECT_EQ(Serve(r, "GET", "/api/v1/bots/abc?x=1").body, "bot");
    EXPECT_EQ(hit.params.ByName("botId"), "abc");
    // An unknown name gives an empty value instead of an error.
    EXPECT_EQ(hit.params.ByName("nothing"), "");
    EXPECT_EQ(Serve(r, "POST", "/api/v1/bots/abc").body, "postBot");

    Serve(r, "DELETE", "/api/v1/bot/playlists/p1/3");
    EXPECT_EQ(hit.route, "delEntry");
    // Parameters keep their order in the path: playlistId first, then index.
    ASSERT_EQ(hit.params.size(), 2u);
    EXPECT_EQ(hit.params[0].Key, "playlistId");
    EXPECT_EQ(hit.params[1].Value, "3");
    EXPECT_EQ(Serve(r, "POST", "/api/v1/bot/playlists/p1/move").body, "move");
}

TEST_F(RouterDispatch, ParameterValuesAreDecodedAfterMatching) {
    // A Base64 token holding "/" as %2F stays one segment.
    auto w = Serve(r, "GET", "/api/v1/bot/i/inst/stream/ab%2Fcd%3D%3D");
    EXPECT_EQ(w.body, "stream");
    // Decoding before matching would turn the path into /stream/ab/cd==, one segment too many for
    // :token, and the route would be missed.
    EXPECT_EQ(hit.params.ByName("token"), "ab/cd==");
    EXPECT_EQ(hit.params.ByName("instanceId"), "inst");
}

// The value of a catch-all keeps its leading slash, so it is "/" for the bare directory and not
// empty.
TEST_F(RouterDispatch, CatchAllTakesRestOfPath) {
    Serve(r, "GET", "/cache/a/b.png");
    EXPECT_EQ(hit.route, "cache");
    EXPECT_EQ(hit.params.ByName("all"), "/a/b.png");
    Serve(r, "GET", "/cache/");
    EXPECT_EQ(hit.params.ByName("all"), "/");
}

// A request whose path is nearly right, with the status and the Location that should answer it.
struct RedirectCase {
    const char* method;
    const char* target;
    int status;
    const char* location;
};

// GET is answered with 301 and POST with 307, because 307 obliges the client to repeat the method
// and body while a 301 may turn a POST into a GET. Corrections cover a missing or extra trailing
// slash, letter case, doubled slashes and dot segments. The query is carried over unchanged: q=%20
// is not decoded.
TEST_F(RouterDispatch, Redirects) {
    const RedirectCase cases[] = {
        {"GET", "/api/v1/bots/", 301, "/api/v1/bots"},
        {"POST", "/api/v1/bots/", 307, "/api/v1/bots"},
        {"GET", "/x", 301, "/x/"},
        {"GET", "/x?a=1&b=2", 301, "/x/?a=1&b=2"},
        {"GET", "/X/", 301, "/x/"},
        {"GET", "/x/../x/", 301, "/x/"},
        {"GET", "/cache", 301, "/cache/"},
        {"GET", "/API/v1/BOTS?q=%20", 301, "/api/v1/bots?q=%20"},
        {"GET", "//api//v1/bots", 301, "/api/v1/bots"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto w = Serve(r, c.method, c.target);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.headers.Get("Location"), c.location);
        // The short HTML link is for GET; the redirected POST gets headers alone.
        if (std::string_view(c.method) == "GET") {
            EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
            EXPECT_TRUE(w.body.starts_with("<a href=\"")) << w.body;
        } else {
            EXPECT_TRUE(w.body.empty());
        }
    }
}

// Browsers read a Location starting with two slashes as a host name followed by a path. Reducing
// them to one keeps the redirect on the same server.
TEST(RouterRedirect, NeverToAnotherHost) {
    FakeRequest req("GET", "/x");
    RecordingWriter w;
    router::Redirect(w, req, "//evil.example/x/", 301);
    EXPECT_EQ(w.headers.Get("Location"), "/evil.example/x/");
}

// /a differs from the registered /a/ by just the slash, which would redirect a GET, but CONNECT
// gets the plain 404. POST to the root finds a route for GET there and so gets 405.
TEST_F(RouterDispatch, RootAndConnectAreNeverRedirected) {
    Router only;
    only.GET("/a/", Recorder(hit, "a"));
    only.Handle("CONNECT", "/a/", Recorder(hit, "connect"));
    EXPECT_EQ(Serve(only, "CONNECT", "/a").status, 404);
    EXPECT_EQ(Serve(r, "POST", "/").status, 405);
    // "//" cleans to the root: found nowhere, rather than redirected to an
    // empty Location.
    for (const char* m : {"POST", "DELETE"}) EXPECT_EQ(Serve(r, m, "//").status, 299) << m;
}

// A GET route does not answer HEAD, and OPTIONS gets no automatic reply. A path known under
// another method gives 405 rather than NotFound.
TEST_F(RouterDispatch, MethodNotAllowedWithoutImplicitHead) {
    for (const char* m : {"HEAD", "OPTIONS", "PUT"}) {
        auto w = Serve(r, m, "/");
        EXPECT_EQ(w.status, 405) << m;
        EXPECT_EQ(w.body, "Method Not Allowed\n");
        EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    // No PATCH route exists in this table at all, yet the path is known for GET and POST, so the
    // answer is still 405.
    EXPECT_EQ(Serve(r, "PATCH", "/api/v1/bots/abc").status, 405);
}

TEST_F(RouterDispatch, UnknownPathsGoToNotFound) {
    EXPECT_EQ(Serve(r, "GET", "/some/client/path").status, 299);
    EXPECT_EQ(Serve(r, "POST", "/nothing").status, 299);
    // A made-up method is treated like the others: the path is unknown, so it goes to NotFound.
    EXPECT_EQ(Serve(r, "BREW", "/nothing").status, 299);

    // Without a NotFound handler the router writes its own 404 text.
    Router bare;
    auto w = Serve(bare, "GET", "/nothing");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "Not Found\n");
}

TEST_F(RouterDispatch, PanicHandlerCatchesHandlerFailures) {
    r.GET("/boom", [](router::ResponseWriter&, router::Request&, const Params&) {
        throw std::runtime_error("boom");
    });
    std::string seen;
    // Receives the exception as a pointer, so it has to be rethrown here to read its message. The
    // handler also writes the reply; the 500 comes from it.
    r.PanicHandler = [&](router::ResponseWriter& w, router::Request&, std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            seen = ex.what();
        }
        router::StatusReply(w, 500);
    };
    EXPECT_EQ(Serve(r, "GET", "/boom").status, 500);
    EXPECT_EQ(seen, "boom");
}

// With just /a/:x/ registered, /a/1 finds no handle but sets tsr, which says that the path with
// its trailing slash changed would match. A method without routes simply gives a null handle.
TEST(RouterLookup, ReportsTrailingSlashHint) {
    Router r;
    Hit hit;
    r.GET("/a/:x/", Recorder(hit, "a"));
    auto res = r.Lookup("GET", "/a/1");
    EXPECT_EQ(res.handle, nullptr);
    EXPECT_TRUE(res.tsr);
    res = r.Lookup("GET", "/a/1/");
    ASSERT_NE(res.handle, nullptr);
    EXPECT_EQ(res.params.ByName("x"), "1");
    EXPECT_EQ(r.Lookup("POST", "/a/1/").handle, nullptr);
}

// The paths share beginnings in many ways and some get more children than others, so the tree is
// split and rearranged as they are added. Each must still be found once all are in.
TEST(RouterLookup, BusyBranchesStayReachableAfterReordering) {
    Router r;
    Hit hit;
    const char* paths[] = {"/a", "/b", "/b/c", "/b/d", "/ba", "/bb/:x", "/c/*rest", "/ab"};
    for (const char* p : paths) r.GET(p, Recorder(hit, p));
    for (const char* p : paths) {
        std::string probe = p;
        if (auto colon = probe.find(':'); colon != std::string::npos) probe.replace(colon, 2, "v");
        if (auto star = probe.find('*'); star != std::string::npos) probe.replace(star, 5, "z/y");
        auto res = r.Lookup("GET", probe);
        ASSERT_NE(res.handle, nullptr) << probe;
    }
}

// Paths to register in this order, and the text of the exception that must result.
struct BadRoute {
    std::vector<const char*> paths;
    const char* message;
};

TEST(RouterRegistration, ConflictsFailWithTheirMessage) {
    // Order matters: /a/:x followed by /a/b reports a conflict with the wildcard, while the
    // reverse reports a conflict with existing children.
    const BadRoute cases[] = {
        {{"noslash"}, "path must begin with '/'"},
        {{"/a/:id", "/a/:ident"}, "conflict with wildcard route"},
        {{"/a/:x", "/a/b"}, "conflict with wildcard route"},
        {{"/a/b", "/a/:x"}, "wildcard route conflicts with existing children"},
        {{"/same", "/same"}, "a Handle is already registered for this path"},
        {{"/a/:x:y"}, "only one wildcard per path segment is allowed"},
        {{"/a/:"}, "wildcards must be named with a non-empty name"},
        {{"/a/*rest/more"}, "catch-all routes are only allowed at the end of the path"},
        {{"/a/x*rest"}, "no / before catch-all"},
        {{"/src/", "/src/*all"},
         "catch-all conflicts with existing handle for the path segment root"},
        {{"/src/*all", "/src/x"}, "conflict with wildcard route"},
    };
    for (const auto& c : cases) {
        // A fresh router for each case, so routes left from an earlier one cannot cause the
        // conflict. If nothing throws, error stays empty and the comparison fails.
        Router r;
        Hit hit;
        std::string error;
        try {
            for (const char* p : c.paths) r.GET(p, Recorder(hit, p));
        } catch (const RegistrationError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.message) << c.paths.back();
    }
    Router r;
    // The call must fail at registration, not at the first request for a file.
    EXPECT_THROW(r.ServeFiles("/files/*path", nullptr), RegistrationError);
}

// The same pattern may be registered once per method. Routes also conflict only within a method:
// /move under POST and /:index under DELETE can share a place, though a static segment beside a
// parameter is refused within a single method.
TEST(RouterRegistration, MethodsShareShapes) {
    Router r;
    Hit hit;
    EXPECT_NO_THROW({
        r.GET("/p/:playlistId", Recorder(hit, "g"));
        r.PATCH("/p/:playlistId", Recorder(hit, "pa"));
        r.POST("/p/:playlistId", Recorder(hit, "po"));
        r.DELETE("/p/:playlistId", Recorder(hit, "d"));
        r.POST("/p/:playlistId/move", Recorder(hit, "m"));
        r.DELETE("/p/:playlistId/:index", Recorder(hit, "de"));
    });
}

// The file server sees the path without /static but with its leading slash. Unlike route
// parameters it is still escaped, so %20 arrives as it was sent and decoding is left to the file
// server.
TEST(RouterServeFiles, HandsTheEscapedRestToTheFileServer) {
    Router r;
    std::string seenPath;
    r.ServeFiles("/static/*filepath", std::make_shared<router::FuncHandler>(
                                          [&](router::ResponseWriter&, router::Request& req) {
                                              seenPath = req.Path();
                                          }));
    Serve(r, "GET", "/static/a%20b/c.css");
    EXPECT_EQ(seenPath, "/a%20b/c.css");
}

// Going up from the root stays at the root: /../a becomes /a. A final "." keeps the slash before
// it, as in /a/b/, while a final ".." leaves none.
TEST(CleanPath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},         {"abc", "/abc"},     {"//a//b/", "/a/b/"}, {"/a/./b", "/a/b"},
        {"/a/b/..", "/a"}, {"/a/b/.", "/a/b/"}, {"/../a", "/a"},      {"/", "/"},
        {"/..", "/"},      {"a/", "/a"},        {"/a/b/../", "/a/"},  {"/abc/", "/abc/"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(router::CleanPath(in), want) << in;
    // A "#" is an ordinary segment here and does not end the path.
    EXPECT_EQ(router::CleanPathKeepTrailingSlash("/#/a//b/"), "/#/a/b/");
}

// The strict form refuses the whole text for a single cut-off or non-hex escape. The lenient form
// leaves the bad one as it stands and goes on, so %zz stays and %41 still becomes A.
TEST(PercentDecode, RejectsMalformedEscapes) {
    EXPECT_EQ(router::PercentDecode("a%2Fb%20c"), "a/b c");
    EXPECT_EQ(router::PercentDecode("%2"), std::nullopt);
    EXPECT_EQ(router::PercentDecode("%zz"), std::nullopt);
    EXPECT_EQ(router::PercentDecodeLenient("%zz%41"), "%zzA");
}

}  // namespace
