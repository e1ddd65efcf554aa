// The accounts of a bot: loading, adding, changing, deleting, login, and
// the recognition of chat senders.
#include <algorithm>

#include "core/global_state.h"
#include "instance/bot.h"
#include "util/crypto_util.h"
#include "util/encodings.h"

namespace vcjuke {

namespace {

// Joins the items with single spaces: "a" and "b" give "[a b]", and an empty list gives "[]".
std::string bracketList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
    return out + "]";
}

// A null list means that no groups are known, and nothing matches.
bool inGroupList(uint64_t group, const std::vector<uint64_t>* groups) {
    if (!groups) return false;
    for (uint64_t g : *groups)
        if (g == group) return true;
    return false;
}

}  // namespace

// Reads the accounts into a local map and swaps it in under users_lock_, so readers see either the
// old set or the new one. Rows with `locked` at 100 or more are left out. If the query fails, the
// bot has no accounts in memory.
void Bot::LoadUsers() {
    std::map<std::string, User> loaded;
    auto status = Database->Query(
        "SELECT uuid, name, salt, password, privileges, locked, passwordchanged, created, "
        "createdby, lastchange, lastchangeby, hwuid, hwgid, isadmin FROM users WHERE locked < 100",
        {}, [&](const SqlRow& row) {
            User u;
            u.Id = row.Text("uuid");
            u.Name = row.Text("name");
            u.Salt = row.Text("salt");
            u.PasswordHash = row.Text("password");
            u.Privileges = row.Int("privileges");
            u.Locked = row.Int("locked");
            u.PasswordTimestamp = row.Time("passwordchanged");
            u.CreatedTimestamp = row.Time("created");
            u.CreatedBy = row.Text("createdby");
            u.LastChangeTimestamp = row.Time("lastchange");
            u.LastChangeBy = row.Text("lastchangeby");
            u.HWUid = row.OptionalText("hwuid");
            // The column is signed while the identifier is unsigned. The cast restores the bits
            // that AddUser and UpdateUser stored: 18446744073709551615 is kept as -1 and comes
            // back unchanged. A NULL leaves the field empty.
            if (auto gid = row.OptionalInt("hwgid")) u.HWGroupId = static_cast<uint64_t>(*gid);
            u.IsAdmin = row.Int("isadmin");
            loaded[u.Id] = std::move(u);
        });
    std::unique_lock lock(users_lock_);
    users_.clear();
    if (!status) {
        lock.unlock();
        Log(LOG_WARN, "Could not get users: ", status.error().message);
        return;
    }
    users_ = std::move(loaded);
}

// Checks limits, rights and name, then writes the row and the map entry. The exclusive lock is
// held across all of it, so two calls cannot both take the last place or the same name. `new_id`
// is written only on success.
bool Bot::AddUser(User account, const User& acting, std::string* new_id) {
    std::unique_lock lock(users_lock_);
    if (users_.size() >= kMaxUsersPerBot) {
        lock.unlock();
        Log(LOG_WARN, "Exceeding limits. 40 users allowed per bot.");
        return false;
    }
    // A LimitUsers of 0 leaves just the fixed maximum above. With 5, the sixth account is refused.
    if (LimitUsers > 0 && LimitUsers <= static_cast<int64_t>(users_.size())) {
        lock.unlock();
        Log(LOG_WARN, "Exceeding limits.");
        return false;
    }
    // Nobody hands out more than they hold.
    if (!User::MayGrant(acting, account.Privileges, account.IsAdmin != 0)) return false;
    // The name may be refused or come back in another form, so the comparison below works on the
    // form that will be stored.
    std::optional<std::string> stored_name = NewUserName(account.Name);
    if (!stored_name) return false;
    account.Name = std::move(*stored_name);
    // Stored names stay as they are; a look-alike of one is taken as well.
    const std::string key = UserNameKey(account.Name);
    for (const auto& [id, user] : users_)
        if (UserNameKey(user.Name) == key) return false;

    std::vector<uint8_t> salt = RandomBytes(16);
    // The column holds the salt as 32 hex digits, but the digest is computed from the 16 raw
    // bytes. AuthorizeUser decodes the salt before hashing; if the two differed, no password would
    // match.
    account.Salt = HexEncode(salt);
    account.PasswordHash = PasswordDigest(salt, account.Password);
    // The plain password is dropped before the account goes into the map, where GetUserById and
    // UserList would hand it out in their copies.
    account.Password.clear();
    auto now = std::chrono::system_clock::now();
    account.Id = NewUuid();

    auto inserted = Database->Exec(
        "INSERT INTO users (uuid, name, salt, password, privileges, created, createdby, "
        "lastchange, lastchangeby, isadmin, hwuid, hwgid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?)",
        {account.Id, account.Name, account.Salt, account.PasswordHash, account.Privileges, now,
         acting.Id, now, acting.Id, account.IsAdmin, account.HWUid,
         account.HWGroupId ? SqlValue(static_cast<int64_t>(*account.HWGroupId)) : SqlValue()});
    if (!inserted) {
        lock.unlock();
        Log(LOG_WARN, "Could not create user: ", inserted.error().message);
        return false;
    }
    if (*inserted != 1) return false;  // identifier, name or hwuid taken
    // The name and identifier are copied out first, because the move below may leave `account`
    // without them.
    const std::string name = account.Name;
    if (new_id) *new_id = account.Id;
    users_[account.Id] = std::move(account);
    lock.unlock();
    Log(LOG_INFO, "Adding new user ", name);
    return true;
}

// Goes through AddUser like any other account, with a default-constructed User as the acting one.
// IsAdmin makes UpdateUser refuse changes to its privileges and lets only the account itself
// change its password.
void Bot::AddFirstAdministrator(const std::string& password) {
    User admin;
    admin.Name = "admin";
    admin.Password = password;
    admin.Privileges = kAllPrivileges;
    admin.IsAdmin = 1;
    AddUser(std::move(admin), User{});
}

// Returns nothing on success and a message otherwise. All checks run first and only collect what
// is to change; then one UPDATE writes it, and memory follows. A patch with one refused part
// therefore changes nothing at all.
std::optional<std::string> Bot::UpdateUser(const std::string& user_id, const UserPatch& patch,
                                           const User* acting) {
    std::unique_lock lock(users_lock_);
    auto it = users_.find(user_id);
    if (it == users_.end()) return std::string("No such user");
    User& u = it->second;
    const bool self = acting && acting->Id == u.Id;
    if (!User::HasPrivilege(acting, PRIV_EDITUSERS) && !self)
        return std::string("Insufficient Privileges");
    // Past the test above, `acting` is present unless it is `u` itself.
    const bool outranked = !self && !User::MayManage(*acting, u);

    // The two lists grow in step: the n-th placeholder takes the n-th value, so each branch below
    // must add to both in the same order.
    std::vector<std::string> assignments;
    SqlArgs values;
    std::optional<int64_t> new_privileges;
    std::optional<std::vector<uint8_t>> new_salt;
    std::string new_hash;
    auto now = std::chrono::system_clock::now();
    // The outer optional tells whether the field changes at all, the inner one holds the new
    // value, where empty means that the field is cleared.
    std::optional<std::optional<std::string>> new_hwuid;
    std::optional<std::optional<uint64_t>> new_hwgid;

    if (patch.Privileges) {
        if (u.IsAdmin != 0)
            return std::string("Cannot change privileges of an administrative account");
        // Nobody changes their own privileges, not even to give some up.
        if (self || outranked) return std::string("Insufficient Privileges");
        // Only bits the account lacks must be grantable by the acting user. From 3 to 6, 6 & ~3
        // gives 4: bit 4 is checked, while keeping bit 2 and dropping bit 1 need no grant.
        const int64_t granted = *patch.Privileges & ~u.Privileges;
        if (!User::MayGrant(*acting, granted, false)) return std::string("Insufficient Privileges");
        new_privileges = *patch.Privileges;
        assignments.push_back("privileges = ?");
        values.emplace_back(*patch.Privileges);
    }
    if (patch.Password) {
        if (u.IsAdmin != 0 && !self)
            return std::string("Administrator passwords can only be changed by the administrator");
        if (outranked) return std::string("Insufficient Privileges");
        // Each password change gets a fresh salt. Digest and salt go into the same UPDATE, since
        // either one without the other would make the login fail.
        new_salt = RandomBytes(16);
        new_hash = PasswordDigest(*new_salt, *patch.Password);
        assignments.push_back("password = ?");
        values.emplace_back(new_hash);
        assignments.push_back("passwordchanged = ?");
        values.emplace_back(now);
        assignments.push_back("salt = ?");
        values.emplace_back(HexEncode(*new_salt));
    }
    // The account itself may change these two even without PRIV_EDITUSERS, because `outranked` is
    // false for it.
    if ((patch.HWUid || patch.HWGroupId) && outranked)
        return std::string("Insufficient Privileges");
    if (patch.HWUid) {
        new_hwuid = *patch.HWUid;
        assignments.push_back("hwuid = ?");
        values.emplace_back(*patch.HWUid);
    }
    if (patch.HWGroupId) {
        // A group of 0 removes the link: NULL in the table and an empty optional in memory.
        if (*patch.HWGroupId == 0) {
            new_hwgid = std::optional<uint64_t>();
            values.emplace_back(nullptr);
        } else {
            new_hwgid = *patch.HWGroupId;
            values.emplace_back(static_cast<int64_t>(*patch.HWGroupId));
        }
        assignments.push_back("hwgid = ?");
    }

    // Names the fields only: salts, digests and passwords never reach a log.
    Log(LOG_DEBUG, "Update user", bracketList(assignments));
    // Leaves before the UPDATE, so an empty patch does not alter lastchange or lastchangeby.
    if (assignments.empty()) return std::string("Nothing changed");

    const std::string acting_id = acting ? acting->Id : std::string();
    std::string sql = "UPDATE users SET ";
    // A patch with just a group gives "UPDATE users SET hwgid = ?, lastchange = ?, lastchangeby =
    // ? WHERE uuid = ?". Only fixed column names enter the text; the values are bound.
    for (size_t i = 0; i < assignments.size(); ++i) sql += (i ? ", " : "") + assignments[i];
    sql += ", lastchange = ?, lastchangeby = ? WHERE uuid = ?";
    values.emplace_back(now);
    values.emplace_back(acting_id);
    values.emplace_back(user_id);

    auto updated = Database->Exec(sql, values);
    if (!updated) {
        std::string error = updated.error().message;
        lock.unlock();
        Log(LOG_WARN, "Error on update users", bracketList(assignments), error);
        return error;
    }
    if (*updated != 1) {
        // ON CONFLICT IGNORE skips a row whose new hwuid/hwgid is taken.
        if (new_hwuid || new_hwgid) return std::string("hwuid/hwgid already in use");
        return std::string("No such user");
    }

    // The lock has been held since the lookup, so `it` is still valid, and memory takes over
    // exactly what the row now holds.
    User& changed = it->second;
    if (new_privileges) changed.Privileges = *new_privileges;
    if (new_salt) {
        changed.Salt = HexEncode(*new_salt);
        changed.PasswordHash = new_hash;
        changed.Password.clear();
        changed.PasswordTimestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    }
    if (new_hwuid) changed.HWUid = *new_hwuid;
    if (new_hwgid) changed.HWGroupId = *new_hwgid;
    return std::nullopt;
}

// Keeps the row but marks it as deleted and drops the account from memory. The acting user must be
// allowed to manage the account.
bool Bot::DeleteUser(const std::string& user_id, const User& acting) {
    std::unique_lock lock(users_lock_);
    auto it = users_.find(user_id);
    if (it == users_.end()) return false;
    if (!User::MayManage(acting, it->second)) return false;
    // Frees the name for a new account: "bob" becomes "$$bob$$" followed by a new identifier,
    // which keeps two deleted accounts of the same name apart.
    const std::string new_name = "$$" + it->second.Name + "$$" + NewUuid();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    auto updated = Database->Exec(
        "UPDATE users SET name = ?, hwuid = NULL, locked = ?, lastchange = ?, lastchangeby = ?, "
        "hwuid = NULL, hwgid = NULL WHERE uuid = ?",
        {new_name, kUserDeleted, static_cast<int64_t>(seconds), acting.Id, user_id});
    if (!updated) {
        lock.unlock();
        Log(LOG_WARN, "Could not delete user: ", updated.error().message);
        return false;
    }
    // The account leaves memory only if its row was really changed.
    if (*updated != 1) return false;
    users_.erase(it);
    return true;
}

// Sets the login time in memory and then in the table, the latter without the lock. The result of
// the write is ignored, so a failure loses only the stored time. An unknown identifier does
// nothing.
void Bot::TouchUserLogin(const std::string& user_id) {
    auto now = std::chrono::system_clock::now();
    {
        std::unique_lock lock(users_lock_);
        auto it = users_.find(user_id);
        if (it == users_.end()) return;
        it->second.LastLogin = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    }
    (void)Database->Exec("UPDATE users SET lastlogin = ? WHERE uuid = ?", {now, user_id});
}

// Returns a copy, which later changes to the account do not reach.
std::optional<User> Bot::GetUserById(const std::string& id) const {
    std::shared_lock lock(users_lock_);
    auto it = users_.find(id);
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

// Returns the account's identifier, or nothing for an unknown name and a wrong password alike. The
// name must match exactly, including case. The needed fields are copied under the shared lock, so
// the digest is computed without holding up changes to accounts.
std::optional<std::string> Bot::AuthorizeUser(const std::string& name, const std::string& password,
                                              bool skip_password) {
    std::string id, salt_hex, hash_hex;
    {
        std::shared_lock lock(users_lock_);
        auto it = std::find_if(users_.begin(), users_.end(),
                               [&](const auto& entry) { return entry.second.Name == name; });
        if (it == users_.end()) return std::nullopt;
        id = it->second.Id;
        salt_hex = it->second.Salt;
        hash_hex = it->second.PasswordHash;
    }
    // The caller vouches for the user here; no digest is computed and `lastlogin` is not written.
    if (skip_password) return id;
    auto salt = HexDecode(salt_hex);
    if (!salt) {
        Print("Could not decode salt", "encoding/hex: invalid byte");
        return std::nullopt;
    }
    auto hash = HexDecode(hash_hex);
    if (!hash) {
        Print("Could not decode password", "encoding/hex: invalid byte");
        return std::nullopt;
    }
    // The digest is hex text, so both sides are decoded and compared as bytes. ConstantTimeEquals
    // keeps the time taken from telling how much of the digest matched.
    auto computed = HexDecode(PasswordDigest(*salt, password));
    if (!computed || !ConstantTimeEquals(*computed, *hash)) return std::nullopt;
    (void)Database->Exec("UPDATE users SET lastlogin = ? WHERE uuid = ?",
                         {std::chrono::system_clock::now(), id});
    return id;
}

// Copies come in the order of the map, by identifier and not by name, and include salt and digest.
std::vector<User> Bot::UserList() const {
    std::shared_lock lock(users_lock_);
    std::vector<User> out;
    for (const auto& [id, user] : users_) out.push_back(user);
    return out;
}

size_t Bot::UserCount() const {
    std::shared_lock lock(users_lock_);
    return users_.size();
}

// Finds the account of a chat sender and tells whether the sender's own identifier or one of the
// groups matched. Accounts are tried in map order; within one account the identifier is tested
// before the group.
std::pair<std::optional<User>, Bot::AuthType> Bot::GetUserByHWID(
    const std::string& uid, const std::vector<uint64_t>* groups) {
    std::shared_lock lock(users_lock_);
    for (const auto& [id, user] : users_) {
        // A locked account has no rights, in the chat as elsewhere.
        if (user.Locked != 0) continue;
        // An empty `uid` must not match, or a sender without an identifier would be taken for an
        // account whose stored HWUid is an empty string.
        if (!uid.empty() && user.HWUid && *user.HWUid == uid) return {user, AUTH_UID};
        if (user.HWGroupId && inGroupList(*user.HWGroupId, groups)) return {user, AUTH_GROUP};
    }
    return {std::nullopt, AUTH_NONE};
}

}  // namespace vcjuke
