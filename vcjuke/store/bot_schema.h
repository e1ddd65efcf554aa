#pragma once

// The schema of a bot's own database and its step-wise migrations, keyed by
// SQLite's user_version.
//
// Version 0 is a database with only the tables as first created (`users`
// without `hwgid`, `files` without `type`, `playcount` and `size`); version 3
// is the current schema: tables users, instances, playlists, files,
// playlists_files, rules and indexes rul_instance, plf_playlist, plf_file.
// Text columns are declared TEXT (a STRING declaration would give them numeric
// affinity and turn an all-digit text such as "007" into 7).
//
// Every error returned here is fatal for the bot: the caller logs
// error().message and ends the process. In particular a database whose
// user_version is above 3 (written by a newer program) is refused rather than
// set back, and a migration whose commit fails is reported, never claimed.

#include <functional>
#include <memory>
#include <string>

#include "store/db.h"
#include "store/sql_result.h"

namespace vcjuke {

inline constexpr int kBotSchemaVersion = 3;

// Receives the process-log lines of a migration, such as
// "Updating database to v1... 0".
using SchemaLogFn = std::function<void(const std::string& line)>;

// Creates the tables and indexes of version 0 where missing, then runs every
// migration from the stored version up to kBotSchemaVersion, each under
// `db.Lock` and in one transaction, and finally stores the version.
// Running it on a current database changes nothing and logs nothing.
SqlStatus MigrateBotDatabase(DB& db, const SchemaLogFn& log);

// Opens the bot database file at `path` (created when missing) and migrates it.
SqlResult<std::unique_ptr<DB>> OpenBotDatabase(const std::string& path, const SchemaLogFn& log);

}  // namespace vcjuke
