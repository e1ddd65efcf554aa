// Bot: one tenant of the process with its own users, media library,
// playlists, download jobs and instances, its own database and folders, and
// its quotas. Stored as one JSON document (13 keys) in the global `bots`
// table; everything it owns lives in its own database.
//
// Locks of a bot, in the order they may be taken:
//   Lock (library collections, download jobs)  ->  the database's Lock  ->  a
//   playlist's Lock.
// users_lock_ (the accounts and their records) and instances_lock_ (the instance
// map) are held only for in-memory work, database statements (whose
// connection mutex is innermost) and the bot's own log (whose ring lock is
// innermost too), never while calling into an instance.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "jsonex/jsonex.h"
#include "model/chat_command.h"
#include "model/user.h"
#include "store/db.h"
#include "util/counting_gate.h"

namespace vcjuke {

class Bot;
class BotInstance;
struct MediaInfo;
struct Playlist;
struct DLJob;
struct DLJobAdded;
struct JobSession;

// Hard cap of instances per bot, over any LimitInstances.
inline constexpr size_t kMaxInstancesPerBot = 20;
// Hard cap of accounts per bot, over any LimitUsers.
inline constexpr size_t kMaxUsersPerBot = 40;

// Interprets the chat commands of every bot. The interpreter lives above the
// bots, so the program installs it once at start, before any instance runs;
// reading it is safe from any thread.
using ChatCommandHandler = void (*)(Bot& bot, const std::shared_ptr<BotInstance>& instance,
                                    const ChatCommand& command);
void SetChatCommandHandler(ChatCommandHandler handler);

// What Bot::Init made: the main instance (null after a database-only Init or
// without instances), or the error that leaves the bot unusable.
struct [[nodiscard]] BotInitResult {
    std::shared_ptr<BotInstance> main_instance;
    std::optional<std::string> error;  // a folder or the database could not be made or opened

    bool ok() const { return !error; }
};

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

    static jsonex::Fields JsonFields() {
        return {
            jsonex::Field("Id", &Bot::Id, "id"),
            jsonex::Field("Alias", &Bot::Alias, "alias"),
            jsonex::Field("SpaceUsed", &Bot::SpaceUsed, "-", "spaceUsed,string"),
            jsonex::Field("LimitSpace", &Bot::LimitSpace, "limitSpace"),
            jsonex::Field("LimitFiles", &Bot::LimitFiles, "limitFiles"),
            jsonex::Field("LimitPlaylists", &Bot::LimitPlaylists, "limitPlaylists"),
            jsonex::Field("LimitInstances", &Bot::LimitInstances, "limitInstances"),
            jsonex::Field("LimitUsers", &Bot::LimitUsers, "limitUsers"),
            jsonex::Field("LimitDownloadRate", &Bot::LimitDownloadRate, "limitDownloadRate"),
            jsonex::Field("LimitDownloadSize", &Bot::LimitDownloadSize, "limitDownloadSize"),
            jsonex::Field("Locked", &Bot::Locked, "locked"),
            jsonex::Field("Deleted", &Bot::Deleted, "deleted"),
            jsonex::Field("DisallowDownload", &Bot::DisallowDownload, "disallowDownload"),
            jsonex::Field("DisallowStreaming", &Bot::DisallowStreaming, "disallowStreaming"),
        };
    }

    // --- owned ---
    std::shared_ptr<DB> Database;  // opened by Init

    // Sources being opened at once (plays of any instance, and uploads'
    // probes): each open may hold a decoder worker with all the memory its
    // limit grants, so a burst of requests is taken a few at a time.
    static constexpr int kOpensAtOnce = 3;
    CountingGate Opens{kOpensAtOnce};

    // Guards DLJobs and the library collections Files, FileByHash, FileETag,
    // SpaceUsed and Playlists.
    std::mutex Lock;
    std::vector<std::shared_ptr<MediaInfo>> Files;
    std::map<std::string, std::shared_ptr<MediaInfo>> FileByHash;
    std::string FileETag;
    std::map<std::string, std::shared_ptr<Playlist>> Playlists;
    std::vector<std::shared_ptr<DLJob>> DLJobs;

    // --- logging ---
    template <typename... Args>
    void Log(int64_t severity, Args&&... args) {
        if (!SeverityEnabled(severity)) return;
        WriteLogEntry(rlog_, {Id}, severity, JoinValues({LogValue(std::forward<Args>(args))...}));
    }
    template <typename... Args>
    void Logf(int64_t severity, const char* format, Args&&... args) {
        if (!SeverityEnabled(severity)) return;
        WriteLogEntry(rlog_, {Id}, severity, FormatText(format, std::forward<Args>(args)...));
    }
    std::vector<LogEntry> GetRLog() const { return rlog_.Entries(); }

    // --- lifecycle ---
    // Folders, database (migrated to the current schema), then unless
    // `db_only`: quota defaults, users, library, playlists and instances.
    // Returns the main instance, or the error of a folder that cannot be
    // made, a database that cannot be opened or migrated, or an instance
    // whose client directory cannot be made; the bot must not be used then
    // (the program ends).
    BotInitResult Init(bool db_only);
    // Writes the stored document into the global bots table; false (and a
    // WARN line) on failure.
    bool StoreConfig();
    // Deletes the bot's client folders, media store and database file. Only
    // for a bot whose Id is a canonical UUID; a missing database file is no
    // failure.
    bool Remove();
    // True when Id is a canonical UUID, the only form allowed in paths.
    bool IsSafeId() const;

    // Paths below the base directory.
    std::string HW3Dir() const;
    std::string StoreDir() const;
    std::string DatabasePath() const;

    // --- instances (bot_instances.cpp) ---
    // Loads the stored instances (at most 20, or LimitInstances), makes a
    // default one when there is none, promotes a main instance, and schedules
    // the automatic start of those stored as running. Returns the main one,
    // or the first error of an instance's Init (the rest are then not
    // loaded).
    BotInitResult LoadInstances();
    // A new client identity.
    std::string CreateIdentity();
    // Stores a new instance (not yet initialised). Errors: "Limit exceeded",
    // "Could not marshal instance", "Could not store instance"; on error the
    // instance is left as it was.
    std::optional<std::string> CreateInstance(const std::shared_ptr<BotInstance>& instance);
    // Stops and kills the instance's client, ends its mixer, unregisters it
    // and deletes its client folder. The database row stays (see
    // DeleteInstanceRow).
    void DeleteInstance(const std::shared_ptr<BotInstance>& instance);
    // Deletes the instance's row; an error text when that fails or no row
    // was deleted.
    std::optional<std::string> DeleteInstanceRow(const std::string& instance_id);

    void RegisterInstance(const std::shared_ptr<BotInstance>& instance);
    std::shared_ptr<BotInstance> FindInstance(const std::string& id) const;
    std::vector<std::shared_ptr<BotInstance>> InstanceList() const;
    size_t InstanceCount() const;

    // --- users (bot_users.cpp) ---
    void LoadUsers();
    // Adds `account` (Name, Password, Privileges, IsAdmin, HWUid, HWGroupId
    // filled) on behalf of `acting` (an empty record for the system), under
    // its name's stored form (NewUserName). Refused when the name breaks the
    // name rule or is taken (UserNameKey), or when `acting` may not grant
    // the account's privileges (User::MayGrant). `new_id`, when given,
    // receives the new account's identifier.
    bool AddUser(User account, const User& acting, std::string* new_id = nullptr);
    // Adds the account "admin" with every privilege (first start).
    void AddFirstAdministrator(const std::string& password);
    // Applies `patch` to the account `user_id` on behalf of `acting` (may be
    // null). Nobody changes their own privileges or grants bits they lack,
    // and only administrators change anything of an account holding bits
    // they lack (User::MayManage). Error texts: "Insufficient
    // Privileges", "Cannot change privileges of an administrative account",
    // "Administrator passwords can only be changed by the administrator",
    // "Nothing changed", "hwuid/hwgid already in use", and database
    // failures.
    std::optional<std::string> UpdateUser(const std::string& user_id, const UserPatch& patch,
                                          const User* acting);
    // Soft delete: renames the account, locks it with 100 and frees its
    // voice-chat identifiers. False, nothing changed, when `acting` may not
    // manage the account (User::MayManage).
    bool DeleteUser(const std::string& user_id, const User& acting);
    void TouchUserLogin(const std::string& user_id);
    // A copy of the account, or nullopt.
    std::optional<User> GetUserById(const std::string& id) const;
    // The identifier of the account with exactly this name whose password
    // matches (skipped when `skip_password`), or nullopt.
    std::optional<std::string> AuthorizeUser(const std::string& name, const std::string& password,
                                             bool skip_password);
    std::vector<User> UserList() const;
    size_t UserCount() const;

    // --- download jobs (bot_downloads.cpp; the records in dl_job.h) ---
    // A job that imports `url` into the library, started on a thread of its
    // own. Refused for an address that is not http or https, while
    // DisallowDownload is set, and when kMaxDLJobsPerBot unfinished jobs
    // remain after the done ones were cleared.
    DLJobAdded AddDLJob(const std::string& url, const JobSession& session);
    // A job asked for in the chat: downloads `url` and plays it on
    // `instance`, once from the temporary file (`temp`) or after importing
    // it. Not counted against kMaxDLJobsPerBot; refused as AddDLJob
    // otherwise.
    DLJobAdded AddChatDLJob(const std::string& url, const JobSession& session,
                            const std::shared_ptr<BotInstance>& instance, bool temp);
    // Drops the done jobs, keeping the order of the others.
    void ClearJobs();
    // Kills the downloader of the first job with this identifier whose
    // downloader has been started; the job then ends as a failed download.
    // An ended downloader is never signalled. False when there was none.
    bool AbortDLJob(const std::string& id);
    // The job list in the standard JSON encoding ("[]" when empty).
    std::string DLJobsJson();

    // --- chat commands (the chat interpreter) ---
    // Hands one chat message that reached `instance` to the installed chat
    // command handler, on that instance's event reader thread; the next event
    // of the instance is read only when it returns. Dropped while no handler
    // is installed.
    void HandleCommand(const ChatCommand& command, const std::shared_ptr<BotInstance>& instance);

    // --- library and playlists (filled by the media library) ---
    void LoadFiles();
    void LoadPlaylists();

    // ===== media library, playlists and chat senders =====
    // (bot_library.cpp, bot_playlists.cpp, bot_users.cpp)
    //
    // Every operation below takes the locks it needs itself (Lock, then the
    // database's Lock, then a playlist's Lock) unless its comment says that
    // the caller holds Lock. Database failures are checked: the in-memory
    // change is then not made, the result is none/false and a WARN is logged.

    // Probes `stored_name` in StoreDir() and adds it as a file item (quota of
    // items and space checked); `file_name` is the name it came with;
    // `templ`, when given, supplies Title and Artist. None when refused; the
    // stored file is then left for the caller (see ImportFile).
    std::shared_ptr<MediaInfo> AddFile(const std::string& stored_name, const std::string& file_name,
                                       const User& user, const MediaInfo* templ);
    // Moves the file at `source_path` into the store under the hex SHA-256 of
    // its content (identical content is stored once) and adds it with
    // AddFile. When refused, the stored copy is removed unless an item uses
    // it. `source_path` is gone afterwards either way.
    std::shared_ptr<MediaInfo> ImportFile(const std::string& source_path,
                                          const std::string& file_name, const User& user,
                                          const MediaInfo* templ);
    // Moves the file at `source_path` into the store as `name`; when a file
    // of that name is there already, `source_path` is deleted instead. False
    // (and `source_path` gone) when the file cannot be moved or copied.
    bool MoveIntoStore(const std::string& source_path, const std::string& name);
    // Deletes the store file `name` unless a library item uses it.
    void RemoveStoreFileUnlessUsed(const std::string& name);
    // A folder named `name` below `parent` (top level unless `parent` names
    // a folder).
    bool AddFolder(const std::optional<std::string>& name, const std::optional<std::string>& parent,
                   const User& user);
    // An http(s) URL item below `parent` (top level unless it names a
    // folder).
    bool AddUrl(const std::string& url, const std::string& title, const std::string& parent,
                const User& user);
    // Stores the item's changed fields and renews its search text. The
    // caller holds Lock (items are edited in place under it) and calls
    // TouchFiles afterwards.
    bool UpdateTrack(MediaInfo& item);
    // Renews FileETag.
    void TouchFiles();
    // Removes an item: empty folders only; its playlist entries go too; a
    // stored file is deleted when no other item uses it; SpaceUsed drops by
    // the item's own charge either way.
    bool RemoveFile(const std::string& id);
    bool HasTrack(const std::string& id);
    // The item with that identifier, or null.
    std::shared_ptr<MediaInfo> FindFile(const std::string& id);
    std::vector<std::shared_ptr<MediaInfo>> FilesSnapshot();
    std::string GetFileETag();
    int64_t GetSpaceUsed();
    // base + "/data/cache", where cover images are written.
    static std::string CoverCacheDir();

    struct PlaylistAddResult {
        bool ok = false;
        int code = 0;  // kPlaylistAddOk, kPlaylistNotFound, kPlaylistTrackNotFound
        std::optional<std::string> error;
    };
    // Stores a new playlist (UUID and Name set) and enters it; false at the
    // limit (LimitPlaylists, and 100 whatever it says) or on a failed insert.
    bool RegisterPlaylist(const std::shared_ptr<Playlist>& playlist, const User& user);
    // Appends an item (not a folder) and stores the playlist; kPlaylistFull
    // when it holds kMaxPlaylistEntries already.
    PlaylistAddResult AddToPlaylist(const std::string& playlist_id, const std::string& item_id);
    // Removes one entry; does not store.
    bool PlaylistRemoveByIndex(Playlist& playlist, int64_t position);
    // A playlist whose name equals `name` without regard to case.
    std::shared_ptr<Playlist> PlaylistByName(const std::string& name);
    std::shared_ptr<Playlist> PlaylistById(const std::string& id);
    bool HasPlaylist(const std::string& id);
    std::vector<std::shared_ptr<Playlist>> PlaylistList();
    // Stores the playlist's name and the entry rows that changed, in one
    // transaction. Must not be called while holding the playlist's Lock.
    bool SavePlaylist(Playlist& playlist);
    bool DeletePlaylist(const std::shared_ptr<Playlist>& playlist);

    // How a chat sender was recognised.
    enum AuthType { AUTH_NONE = 0, AUTH_UID = 1, AUTH_GROUP = 2 };
    // The account of a chat sender: by unique identity (never an empty one),
    // else by one of the sender's server groups. Locked accounts are not
    // recognised.
    std::pair<std::optional<User>, AuthType> GetUserByHWID(const std::string& uid,
                                                           const std::vector<uint64_t>* groups);
    // ===== end of media library, playlists and chat senders =====

private:
    // Stores a new folder or URL item and adds it to the library; logs
    // `failure_message` and returns false when the row is not written. The
    // caller holds Lock.
    bool SaveNewItem(const std::shared_ptr<MediaInfo>& item, const User& user,
                     const char* failure_message);

    mutable RingLog rlog_;
    mutable std::shared_mutex instances_lock_;
    std::map<std::string, std::shared_ptr<BotInstance>> instances_;
    mutable std::shared_mutex users_lock_;
    std::map<std::string, User> users_;
};

}  // namespace vcjuke
