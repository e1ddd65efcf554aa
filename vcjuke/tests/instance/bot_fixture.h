// A process state rooted in a fresh temporary base directory, with the
// global database open, for tests that run bots in-process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/global_state.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "store/global_db.h"
#include "support/bot_process.h"
#include "util/crypto_util.h"

namespace vcjuke::testing {

// Works on the process-wide Global() and MutableConfig(), so two of these fixtures cannot be
// active at once in one process. SetUp points that state at dir_, and TearDown lets go of the bots
// and the database before dir_ is destroyed.
class BotFixture : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalState& g = Global();
        g.Path = dir_.path();
        g.Screen = 0;
        g.Port = 8556;
        g.ClearBots();
        // The database file is created under /data/db, so the directories have to exist before
        // Open.
        for (const char* sub : {"/data", "/data/db", "/data/hw3", "/data/store"})
            std::filesystem::create_directories(dir_.path() + sub);
        std::string error;
        g.DB = GlobalDatabase::Open(dir_.path() + "/data/db/global.sqlite", &error);
        ASSERT_TRUE(g.DB) << error;
        // The returned value is true when there is an error, hence the inverted check.
        ASSERT_FALSE(g.DB->CreateBotsTable());
        // Starts from a blank config so that one test's settings do not reach the next. The
        // defaults must come after the assignment, which would wipe them.
        MutableConfig() = GlobalConfig{};
        ApplyStartupDefaults(MutableConfig());
        // The tests' media sites listen on 127.0.0.1; other loopback
        // addresses stay refused.
        MutableConfig().FetchAllowedNetworks = {"127.0.0.1/32"};
        SetLogLevel(5);
    }
    void TearDown() override {
        Global().ClearBots();
        Global().DB.reset();
    }

    std::shared_ptr<Bot> newBot(int64_t limit_instances = 0) {
        auto bot = std::make_shared<Bot>();
        bot->Id = NewUuid();
        bot->LimitInstances = limit_instances;
        return bot;
    }

    // Stores `count` instance rows with the given JSON documents directly.
    void insertInstanceRows(Bot& bot, const std::vector<std::string>& documents,
                            std::vector<std::string>* ids = nullptr) {
        for (const auto& doc : documents) {
            std::string id = NewUuid();
            auto r = bot.Database->Exec(
                "INSERT INTO instances (uuid, config, created, createdby, lastchange, "
                "lastchangeby) VALUES (?, ?, ?, '', ?, '')",
                {id, doc, std::chrono::system_clock::now(), std::chrono::system_clock::now()});
            // A failure returns from this helper but not from the calling test, and ids then holds
            // just the rows stored so far.
            ASSERT_TRUE(r) << r.error().message;
            if (ids) ids->push_back(id);
        }
    }

    std::string instanceRow(Bot& bot, const std::string& id) {
        auto r = bot.Database->QueryText("SELECT config FROM instances WHERE uuid = ?", {id});
        // A failed query and a query without a value both give an empty string.
        return r && *r ? **r : std::string();
    }

    int64_t count(Bot& bot, const std::string& sql) {
        auto r = bot.Database->QueryInt(sql);
        // -1 keeps a failed query apart from a real count of 0.
        return r && *r ? **r : -1;
    }

    TempDir dir_;
};

}  // namespace vcjuke::testing
