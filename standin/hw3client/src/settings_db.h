// The client's own settings database, "settings.db" in its configuration
// directory. The client creates it on its first start; the bot rewrites its
// rows before every later start.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace standin {

// The row the stand-in adds when it creates the database. The bot must leave
// it alone, since it deletes only the keys it writes itself.
inline constexpr const char* kOwnKey = "StandinOwnKey";
inline constexpr const char* kOwnValue = "written by the client on its first start";

struct SettingsDbResult {
    bool ok = false;
    bool created = false;  // the file did not exist before
    std::string error;
};

// Creates <dir>/settings.db with the tables Application, Profiles,
// Notifications, General and News, each (timestamp INTEGER, key TEXT,
// value TEXT) without a unique constraint, plus the own row in Application.
// An existing file is not written. The database is closed before returning.
SettingsDbResult EnsureSettingsDb(const std::string& dir);

// Reads every row of the five tables: {"tables": {"Application": {key:
// [values...]}, ...}, "duplicates": ["Table/key", ...], "own_key_present": bool}.
// Values are lists, so duplicate rows written by a faulty bot stay visible.
nlohmann::json ReadSettingsDb(const std::string& dir);

}  // namespace standin
