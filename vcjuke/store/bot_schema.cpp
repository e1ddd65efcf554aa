/*
 * Brings a bot's SQLite database to the schema the program expects. Opening hands the new
 * connection to the migration entry point, which creates the version 0 tables and indexes where
 * missing, then reads user_version and applies, in ascending order, the steps that lead on from
 * it. A step writes its version number inside its own transaction, so a failed step leaves the
 * database at the version before it and a later run resumes there. The version is read once more
 * at the end, and that stored value decides success.
 */
#include "store/bot_schema.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

namespace vcjuke {
namespace {

// The `users` table in its two forms: as first created, and in its current
// form with the voice-chat server group third. Both are joined from the same
// pieces so that they cannot drift apart.
constexpr std::string_view kUsersHead = R"(CREATE TABLE IF NOT EXISTS users (
        uuid            TEXT PRIMARY KEY ON CONFLICT IGNORE,
        hwuid           TEXT UNIQUE ON CONFLICT IGNORE,
)";
// Stands between head and tail because the copy into the version 3 table fills columns by
// position; moving it would shift the values after hwuid. Many rows may hold NULL here, since
// SQLite's UNIQUE treats NULLs as distinct.
constexpr std::string_view kUsersGroupColumn =
    R"(        hwgid           INT DEFAULT(NULL) UNIQUE ON CONFLICT IGNORE,
)";
constexpr std::string_view kUsersTail =
    R"(        name            TEXT NOT NULL UNIQUE ON CONFLICT IGNORE,
        locked          INTEGER NOT NULL DEFAULT(0),
        salt            TEXT NOT NULL,
        password        TEXT NOT NULL,
        passwordchanged DATETIME,
        privileges      INTEGER NOT NULL DEFAULT (0),
        created         DATETIME NOT NULL,
        createdby       TEXT NOT NULL,
        lastchange      DATETIME NOT NULL,
        lastchangeby    TEXT NOT NULL,
        lastlogin       DATETIME,
        isadmin         INTEGER NOT NULL DEFAULT(0)
    ))";

// Joins string pieces at compile time.
template <const std::string_view&... Pieces>
struct JoinedText {
    // The array length is the sum of the piece lengths. The comma fold copies one piece at a time
    // and moves `at` on by its length, so the pieces land in argument order without gaps.
    static constexpr auto kChars = [] {
        std::array<char, (Pieces.size() + ...)> chars{};
        std::size_t at = 0;
        ((std::copy(Pieces.begin(), Pieces.end(), chars.begin() + at), at += Pieces.size()), ...);
        return chars;
    }();
    // Needs the explicit length because kChars has no terminating NUL. The view stays valid
    // because kChars is static.
    static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

constexpr std::string_view kCreateUsersV0 = JoinedText<kUsersHead, kUsersTail>::kText;
constexpr std::string_view kCreateUsersV3 =
    JoinedText<kUsersHead, kUsersGroupColumn, kUsersTail>::kText;

// Tables and indexes as first created (schema version 0). Later columns come
// from the migrations below, so that every database, old or new, passes
// through the same steps.
constexpr std::array<std::string_view, 9> kInitialSchema = {
    kCreateUsersV0,
    R"(CREATE TABLE IF NOT EXISTS instances (
        uuid         TEXT PRIMARY KEY ON CONFLICT IGNORE,
        config       TEXT NOT NULL,
        created      DATETIME NOT NULL,
        createdby    TEXT NOT NULL,
        lastchange   DATETIME NOT NULL,
        lastchangeby TEXT NOT NULL
    ))",
    R"(CREATE TABLE IF NOT EXISTS playlists (
        uuid      TEXT PRIMARY KEY ON CONFLICT IGNORE,
        name      TEXT NOT NULL,
        created   DATETIME NOT NULL,
        createdby TEXT NOT NULL
    ))",
    R"(CREATE TABLE IF NOT EXISTS files (
        uuid      TEXT PRIMARY KEY ON CONFLICT IGNORE,
        artist    TEXT NOT NULL,
        title     TEXT NOT NULL,
        album     TEXT NOT NULL,
        trackinfo TEXT NOT NULL,
        created   DATETIME NOT NULL,
        createdby TEXT NOT NULL
    ))",
    R"(CREATE TABLE IF NOT EXISTS playlists_files (
        playlist TEXT NOT NULL,
        file     TEXT NOT NULL,
        position INTEGER
    ))",
    R"(CREATE TABLE IF NOT EXISTS rules (
        uuid     TEXT PRIMARY KEY ON CONFLICT IGNORE,
        instance TEXT NOT NULL,
        data     TEXT NOT NULL
    ))",
    "CREATE INDEX IF NOT EXISTS rul_instance ON rules (instance)",
    "CREATE INDEX IF NOT EXISTS plf_playlist ON playlists_files (playlist)",
    "CREATE INDEX IF NOT EXISTS plf_file ON playlists_files (file)",
};

struct Migration {
    int to_version;
    std::vector<std::string_view> statements;  // the version pragma included
};

// Steps must stay in ascending order without gaps, because the caller walks the list once and
// compares each step with the version reached so far. A new step also needs kBotSchemaVersion
// raised, or the caller's final check fails.
const std::array<Migration, 3>& Migrations() {
    // The added NOT NULL columns carry defaults because SQLite demands one there, and existing
    // rows take it. Version 3 rebuilds users instead, since ALTER TABLE cannot add a UNIQUE
    // column: the old table is renamed, its rows are copied with NULL in third place for hwgid,
    // and it is then dropped.
    static const std::array<Migration, 3> migrations = {{
        {1,
         {"ALTER TABLE files ADD COLUMN type TEXT NOT NULL DEFAULT('file')",
          "PRAGMA user_version = 1"}},
        {2,
         {"ALTER TABLE files ADD COLUMN playcount INT NOT NULL DEFAULT(0)",
          "ALTER TABLE files ADD COLUMN size INT NOT NULL DEFAULT(0)", "PRAGMA user_version = 2"}},
        {3,
         {"ALTER TABLE users RENAME TO users_old", kCreateUsersV3,
          "INSERT INTO users SELECT uuid, hwuid, NULL, name, locked, salt, password, "
          "passwordchanged, privileges, created, createdby, lastchange, lastchangeby, "
          "lastlogin, isadmin FROM users_old",
          "DROP TABLE users_old", "PRAGMA user_version = 3"}},
    }};
    return migrations;
}

// SQLite reports 0 for a database whose user_version was never set, so a new file starts at the
// first step; a missing value counts as 0 too.
SqlResult<int> ReadVersion(DB& db) {
    auto version = db.QueryInt("PRAGMA user_version");
    if (!version) {
        return SqlError{version.error().code,
                        "Could not get db-version " + version.error().message};
    }
    return static_cast<int>(version->value_or(0));
}

// One migration step: under the owner's lock, in one transaction, committed or
// not applied at all.
SqlStatus RunMigration(DB& db, const Migration& migration, int from_version,
                       const SchemaLogFn& log) {
    if (log) {
        log("Updating database to v" + std::to_string(migration.to_version) + "... " +
            std::to_string(from_version));
    }
    // Taken before Begin, which locks the connection's mutex, to keep the lock order. Being
    // declared before the transaction, it is also released after it, so the rollback of an early
    // return still runs under this lock.
    std::lock_guard lock(db.Lock);
    auto transaction = db.Begin();
    if (!transaction) return SqlError{transaction.error().code, "Could not update a table."};
    for (std::string_view statement : migration.statements) {
        auto done = transaction->Exec(statement);
        if (!done) return done.error();  // the transaction rolls back
    }
    if (auto committed = transaction->Commit(); !committed) {
        return SqlError{committed.error().code, "Could not commit the database update to v" +
                                                    std::to_string(migration.to_version) + ": " +
                                                    committed.error().message};
    }
    return {};
}

}  // namespace

SqlStatus MigrateBotDatabase(DB& db, const SchemaLogFn& log) {
    // IF NOT EXISTS looks only at the name, so a users table already in its version 3 form is left
    // alone by the version 0 statement.
    for (std::string_view statement : kInitialSchema) {
        auto created = db.Exec(statement);
        if (!created) return created.error();
    }
    auto version = ReadVersion(db);
    if (!version) return version.error();
    int v = *version;
    // Without this check, version 4 would match no step and end in the vaguer "stayed at" error
    // below.
    if (v < 0 || v > kBotSchemaVersion) {
        return SqlError{SQLITE_ERROR,
                        "Database " + db.uri() + " has schema version " + std::to_string(v) +
                            ", which this program does not know (newest: " +
                            std::to_string(kBotSchemaVersion) + "); it was left unchanged."};
    }
    for (const Migration& migration : Migrations()) {
        // Stored version 1 skips the first step (1 is not 0), runs the second, and with v now 2
        // runs the third. At version 3 no step matches.
        if (v != migration.to_version - 1) continue;
        if (auto migrated = RunMigration(db, migration, v, log); !migrated) return migrated;
        v = migration.to_version;
    }
    // Trust only what is stored: a step that did not stick must not pass.
    auto stored = ReadVersion(db);
    if (!stored) return stored.error();
    if (*stored != kBotSchemaVersion) {
        return SqlError{SQLITE_ERROR, "Database " + db.uri() + " stayed at schema version " +
                                          std::to_string(*stored) + " after its update."};
    }
    return {};
}

SqlResult<std::unique_ptr<DB>> OpenBotDatabase(const std::string& path, const SchemaLogFn& log) {
    auto db = DB::Open(path);
    if (!db) return db.error();
    // On failure the handle is destroyed on return, which closes the connection, so callers
    // receive a handle only after a complete migration.
    if (auto migrated = MigrateBotDatabase(**db, log); !migrated) return migrated.error();
    return std::move(*db);
}

}  // namespace vcjuke
