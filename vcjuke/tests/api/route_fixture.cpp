/*
 * Sets up the process-wide state that a route test needs and takes it down again. SetUp fills the
 * global state, the configuration and two bots with users, but starts no web server: a test may
 * first change options_, then calls Serve, and only after that can Get and Post connect. Bots,
 * database and configuration are globals of the process, so two of these fixtures cannot be live
 * in it at once. Handlers log from the server's threads, so the collected lines are guarded by a
 * mutex.
 */
#include "route_fixture.h"

#include <filesystem>

#include "api/admin_token.h"
#include "api/auth.h"
#include "clientlink/standin_support.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "instance/bot_instance.h"
#include "store/global_db.h"
#include "support/reserved_port.h"
#include "util/crypto_util.h"

namespace vcjuke::routestest {

void RouteFixture::SetUp() {
    GlobalState& g = Global();
    g.Path = dir_.path();
    g.Screen = 0;
    // The bots' instances get free plug-in ports: requests they send (the
    // first run's disconnect, the client routes) never reach a client that
    // another test runs on the fixed port.
    g.Port = testing::ReservedLoopbackPort();
    g.ClearBots();
    // Must come before the open below: SQLite creates a missing file, but not a missing directory.
    for (const char* sub : {"/data", "/data/db", "/data/hw3", "/data/store", "/data/cache"})
        std::filesystem::create_directories(dir_.path() + sub);
    std::string error;
    g.DB = GlobalDatabase::Open(dir_.path() + "/data/db/global.sqlite", &error);
    ASSERT_TRUE(g.DB) << error;
    ASSERT_FALSE(g.DB->CreateBotsTable());

    GlobalConfig& config = MutableConfig();
    // The configuration outlives a test, so values an earlier test changed would carry over
    // without this reset.
    config = GlobalConfig{};
    ApplyStartupDefaults(config);
    // The tests' media sites listen on 127.0.0.1; other loopback addresses
    // stay refused.
    config.FetchAllowedNetworks = {"127.0.0.1/32"};
    config.SecretKey = RandomBytes(32);
    // The same 16 bytes that kAdminToken holds in Base64, so the two must change together.
    const std::string tokenBytes = "0123456789abcdef";
    auto digest = DigestAdminTokenBytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(tokenBytes.data()), tokenBytes.size()));
    ASSERT_TRUE(digest);
    config.Token = Bytes(digest->begin(), digest->end());
    SetLogLevel(5);

    botA_ = AddBot("radio");
    botB_ = AddBot("");
    adminA_ = AddUser(*botA_, "admin", kAllPrivileges);
    userA_ = AddUser(*botA_, "alice", PRIV_LOGIN | PRIV_PLAYBACK);
    userB_ = AddUser(*botB_, "bob", PRIV_LOGIN);

    options_.basePath = dir_.path();
    options_.builtInUi = BuiltInUiFiles();
    options_.localUiDir = dir_.path() + "/static";
    options_.log = [this](std::string_view line) {
        std::lock_guard lock(logMutex_);
        processLog_.emplace_back(line);
    };
}

// The server goes first, because its handlers may still be using the bots and the database. This
// also runs after a failed ASSERT in SetUp, when some of these pointers are still empty.
void RouteFixture::TearDown() {
    server_.reset();
    Global().ClearBots();
    botA_.reset();
    botB_.reset();
    Global().DB.reset();
}

// Routes from `extra` go in before the server starts, so no request meets a half-built table.
void RouteFixture::Serve(const std::function<void(router::Router&)>& extra) {
    auto routes = BuildRouteTable(options_);
    if (extra) extra(*routes);
    server_ = std::make_unique<webtest::RunningServer>(routes);
}

std::vector<std::string> RouteFixture::ProcessLog() {
    std::lock_guard lock(logMutex_);
    return processLog_;
}

webtest::http::response<webtest::http::string_body> RouteFixture::Get(const std::string& target,
                                                                      const std::string& headers) {
    return webtest::Fetch(Port(), "GET", target, headers);
}

webtest::http::response<webtest::http::string_body> RouteFixture::Post(const std::string& target,
                                                                       const std::string& body,
                                                                       const std::string& headers) {
    return webtest::Fetch(Port(), "POST", target, headers, body);
}

// Skips the login, so a test can choose the issue time. Signing comes after the fields are filled
// and before encoding, which carries the signature.
std::string RouteFixture::SessionToken(const Bot& bot, const TestUser& user,
                                       std::int64_t issuedAt) {
    UserSession s;
    s.Id = user.id;
    s.BotId = bot.Id;
    s.Username = user.name;
    s.Timestamp = issuedAt;
    Sign(s, *Config().SecretKey);
    return EncodeToken(s);
}

std::shared_ptr<Bot> RouteFixture::AddBot(const std::string& alias) {
    auto bot = std::make_shared<Bot>();
    bot->Id = NewUuid();
    if (!alias.empty()) bot->Alias = alias;
    EXPECT_TRUE(bot->Init(false).ok());
    Global().AddBot(bot->Id, bot, alias.empty() ? nullptr : &alias);
    return bot;
}

// The identifier comes from logging in with the new password; if that fails, the test is marked
// failed and the id is empty.
TestUser RouteFixture::AddUser(Bot& bot, const std::string& name, std::int64_t privileges) {
    User account;
    account.Name = name;
    account.Password = name + "-secret";
    account.Privileges = privileges;
    account.IsAdmin = privileges == kAllPrivileges ? 1 : 0;
    EXPECT_TRUE(bot.AddUser(account, User{}));
    auto id = bot.AuthorizeUser(name, account.Password, false);
    EXPECT_TRUE(id);
    return TestUser{id.value_or(""), name, account.Password};
}

std::vector<std::string> RouteFixture::Messages(const Bot& bot) {
    std::vector<std::string> out;
    for (const auto& e : bot.GetRLog())
        if (e.Message) out.push_back(*e.Message);
    return out;
}

}  // namespace vcjuke::routestest
