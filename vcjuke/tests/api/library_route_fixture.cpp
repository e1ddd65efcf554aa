/*
 * Sets up two bots behind a served port and gives the library route tests two views of them. As
 * builds a session header and Send carries it over HTTP, while AddFolder, ParentOf and FileNamesIn
 * go straight to a bot's library or the disk, so a reply can be checked against the state behind
 * it. The base setup must run first, because the second bot is used right after it.
 */
#include "library_route_fixture.h"

#include <filesystem>

#include "api/auth.h"

namespace vcjuke::routestest {

void LibraryRouteTest::SetUp() {
    RouteFixture::SetUp();
    std::filesystem::create_directories(TmpDir());
    adminB_ = AddUser(*botB_, "boss", kAllPrivileges);
    Serve();
}

std::string LibraryRouteTest::As(const Bot& bot, const TestUser& user) {
    return Bearer(SessionToken(bot, user, UnixNow()));
}

Reply LibraryRouteTest::Send(const std::string& method, const std::string& target,
                             const std::string& headers, const std::string& body) {
    return webtest::Fetch(Port(), method, target, headers, body);
}

nlohmann::json LibraryRouteTest::Json(const Reply& reply) {
    auto parsed = nlohmann::json::parse(reply.body(), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply.body();
    return parsed;
}

std::string LibraryRouteTest::AddFolder(Bot& bot, const std::string& name,
                                        const std::string& parent) {
    EXPECT_TRUE(bot.AddFolder(name, parent, User{}));
    // The parent is not compared, so a title used twice may yield the other folder's id.
    for (const auto& item : bot.FilesSnapshot())
        if (item->IsFolder() && item->Title == name) return item->UUID;
    return {};
}

std::string LibraryRouteTest::ParentOf(Bot& bot, const std::string& id) {
    // The returned string is copied before the lock is released.
    std::lock_guard lock(bot.Lock);
    auto found = bot.FileByHash.find(id);
    return found == bot.FileByHash.end() ? "<gone>" : found->second->ParentUUID;
}

std::vector<std::string> LibraryRouteTest::FileNamesIn(const std::string& dir) const {
    std::vector<std::string> names;
    // With the error code, a missing directory gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace vcjuke::routestest
