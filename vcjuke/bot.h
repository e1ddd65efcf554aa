// Bot: one tenant of the process with its own users, media library,
// playlists, download jobs and instances, its own database and folders, and
// its quotas. Stored as one JSON document in the global `bots` table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "json_fields.h"
#include "log.h"

namespace vcjuke {

class BotInstance;

class Bot : public std::enable_shared_from_this<Bot> {
public:
    // --- stored ---
    std::string Id;
    std::optional<std::string> Alias;
    int64_t SpaceUsed = 0;  // view only; guarded by Lock
    int64_t LimitSpace = 0;
    int64_t LimitFiles = 0;
    int64_t LimitPlaylists = 0;
    int64_t LimitInstances = 0;
    int64_t LimitUsers = 0;
    int64_t LimitDownloadRate = 0;
    int64_t LimitDownloadSize = 0;
    int64_t Locked = 0;
    int64_t Deleted = 0;
    int64_t DisallowDownload = 0;
    int64_t DisallowStreaming = 0;

    static const auto& JsonFields() {
        static const auto fields = std::make_tuple(
            JsonField("id", &Bot::Id), JsonField("alias", &Bot::Alias),
            JsonField("-", &Bot::SpaceUsed, "spaceUsed,string"),
            JsonField("limitSpace", &Bot::LimitSpace), JsonField("limitFiles", &Bot::LimitFiles),
            JsonField("limitPlaylists", &Bot::LimitPlaylists),
            JsonField("limitInstances", &Bot::LimitInstances),
            JsonField("limitUsers", &Bot::LimitUsers),
            JsonField("limitDownloadRate", &Bot::LimitDownloadRate),
            JsonField("limitDownloadSize", &Bot::LimitDownloadSize),
            JsonField("locked", &Bot::Locked), JsonField("deleted", &Bot::Deleted),
            JsonField("disallowDownload", &Bot::DisallowDownload),
            JsonField("disallowStreaming", &Bot::DisallowStreaming));
        return fields;
    }

    // Guards the download jobs and the library collections.
    std::mutex Lock;

    // --- logging ---
    template <typename... Args>
    void Log(int64_t severity, Args&&... args) {
        if (!SeverityEnabled(severity)) return;
        logMessage(severity, JoinValues({LogValue(std::forward<Args>(args))...}));
    }
    template <typename... Args>
    void Logf(int64_t severity, const char* format, Args&&... args) {
        if (!SeverityEnabled(severity)) return;
        logMessage(severity, FormatText(format, std::forward<Args>(args)...));
    }
    std::vector<LogEntry> GetRLog() const { return RLog.Entries(); }

    // --- lifecycle ---
    // Folders, database, users, library, playlists and instances. Returns the
    // main instance, or null.
    std::shared_ptr<BotInstance> Init(bool db_only);
    // Writes the stored document into the global bots table.
    void StoreConfig();
    // Adds the account "admin" with every privilege (first start).
    void AddFirstAdministrator(const std::string& password);
    // Deletes the bot's client folders, media store and database file.
    bool Remove();

    // True when Id is a canonical UUID, the only form allowed in paths.
    bool IsSafeId() const;

    // The instances registered so far.
    std::vector<std::shared_ptr<BotInstance>> InstanceList() const;

    // Paths below the base directory.
    std::string HW3Dir() const;
    std::string StoreDir() const;
    std::string DatabasePath() const;

private:
    void logMessage(int64_t severity, const std::string& message);

    RingLog RLog;
    mutable std::shared_mutex instances_mutex_;
    std::map<std::string, std::shared_ptr<BotInstance>> instances_;
};

}  // namespace vcjuke
