// The rows the bot writes into a client's own settings database
// ("settings.db" in the client's configuration directory) before every start
// but the first: the sound device of the plug-in in the capture and playback
// profiles, and quiet defaults for everything else. Rows of other keys are
// left alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vcjuke {

struct ClientSettingsTable {
    std::string_view table;  // Application, Profiles, Notifications, General, News
    int64_t severity;        // of the failure log lines of this table
    std::vector<std::pair<std::string, std::string>> rows;  // key, value
};

// The five tables in the order they are written (36 rows in all).
const std::vector<ClientSettingsTable>& ClientSettingsTables();

// Receives one failure log entry: severity and the values of the entry.
using ClientSettingsLog =
    std::function<void(int64_t severity, const std::string& text, const std::string& error)>;

// Writes every row of ClientSettingsTables() into the database at `path` in
// one transaction, each row stamped with `unix_time`: the key's old rows are
// deleted, then the row is inserted. A failed row is logged and skipped.
// Returns false when the database could not be opened or the transaction not
// begun (both logged); a failed commit is logged and returns true.
bool WriteClientSettings(const std::string& path, int64_t unix_time, const ClientSettingsLog& log);

}  // namespace vcjuke
