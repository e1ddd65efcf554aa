// Accounts of a bot: the User record, the partial update UserPatch, the
// privilege bits and the salted password digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonex/jsonex.h"
#include "store/db_time.h"

namespace vcjuke {

// One bit of User::Privileges.
using Privilege = int64_t;

inline constexpr Privilege PRIV_LOGIN = 1;
inline constexpr Privilege PRIV_LIST_FILE = 2;
inline constexpr Privilege PRIV_UPLOAD_FILE = 4;
inline constexpr Privilege PRIV_DELETE_FILE = 8;
inline constexpr Privilege PRIV_EDIT_FILE = 16;
inline constexpr Privilege PRIV_CREATE_PLAYLIST = 32;
inline constexpr Privilege PRIV_DELETE_PLAYLIST = 64;
inline constexpr Privilege PRIV_ADDTO_PLAYLIST = 128;
inline constexpr Privilege PRIV_STARTSTOP = 256;
inline constexpr Privilege PRIV_EDITUSERS = 512;
inline constexpr Privilege PRIV_CHANGENICK = 1024;
inline constexpr Privilege PRIV_BROADCAST = 2048;
inline constexpr Privilege PRIV_PLAYBACK = 4096;
inline constexpr Privilege PRIV_ENQUEUE = 8192;
inline constexpr Privilege PRIV_ENQUEUENEXT = 16384;
inline constexpr Privilege PRIV_ADMINQUEUE = 32768;
inline constexpr Privilege PRIV_EDITBOT = 65536;
inline constexpr Privilege PRIV_EDITINSTANCE = 131072;

// The mask of the administrator made at first start: the 31 low bits.
inline constexpr int64_t kAllPrivileges = 2147483647;

struct PrivilegeInfo {
    Privilege bit;
    const char* name;   // "PRIV_LOGIN"
    const char* label;  // "Login", as the browser application shows it
};
// The named bits in ascending order.
const std::vector<PrivilegeInfo>& PrivilegeTable();

// `Locked` of a deleted account.
inline constexpr int64_t kUserDeleted = 100;

struct User {
    std::string Id;
    std::optional<std::string> HWUid;
    std::optional<uint64_t> HWGroupId;
    int64_t Locked = 0;
    std::string Name;
    std::string Salt;          // 16 random bytes as 32 hex digits
    std::string Password;      // clear text, only as input of account creation
    std::string PasswordHash;  // hex SHA-256(salt bytes + password)
    std::optional<DbTimePoint> PasswordTimestamp;
    std::optional<DbTimePoint> CreatedTimestamp;
    std::string CreatedBy;
    std::optional<DbTimePoint> LastChangeTimestamp;
    std::string LastChangeBy;
    int64_t Privileges = 0;
    int64_t IsAdmin = 0;
    std::optional<DbTimePoint> LastLogin;

    static jsonex::Fields JsonFields() {
        return {
            jsonex::Field("Id", &User::Id, "id"),
            jsonex::Field("HWUid", &User::HWUid, "hwuid"),
            jsonex::Field("HWGroupId", &User::HWGroupId, "hwgid"),
            jsonex::Field("Locked", &User::Locked, "locked"),
            jsonex::Field("Name", &User::Name, "username"),
            jsonex::Field("Salt", &User::Salt, "salt", "-"),
            jsonex::Field("Password", &User::Password, "password", "-"),
            jsonex::Field("PasswordHash", &User::PasswordHash, "hash", "-"),
            jsonex::Field("PasswordTimestamp", &User::PasswordTimestamp, "passwordTimestamp"),
            jsonex::Field("CreatedTimestamp", &User::CreatedTimestamp, "created"),
            jsonex::Field("CreatedBy", &User::CreatedBy, "createdBy"),
            jsonex::Field("LastChangeTimestamp", &User::LastChangeTimestamp, "lastchange"),
            jsonex::Field("LastChangeBy", &User::LastChangeBy, "lastchangeBy"),
            jsonex::Field("Privileges", &User::Privileges, "privileges"),
            jsonex::Field("IsAdmin", &User::IsAdmin, "isAdmin"),
            jsonex::Field("LastLogin", &User::LastLogin, "lastLogin"),
        };
    }

    // The account exists and holds the bit.
    static bool HasPrivilege(const User* user, Privilege privilege) {
        return user != nullptr && (user->Privileges & privilege) != 0;
    }

    // Whether `acting` may hand out the privilege bits `bits` and, with
    // `administrator`, the administrator status: administrators and the
    // system (an empty identifier) may hand out anything, everyone else
    // only bits they hold themselves.
    static bool MayGrant(const User& acting, int64_t bits, bool administrator) {
        if (acting.Id.empty() || acting.IsAdmin != 0) return true;
        return !administrator && (bits & ~acting.Privileges) == 0;
    }

    // Whether `acting` may change or delete `target` at all: only when it
    // could have granted everything `target` holds. Otherwise a user who
    // may edit users could strip, take over or delete a stronger one.
    static bool MayManage(const User& acting, const User& target) {
        return MayGrant(acting, target.Privileges, target.IsAdmin != 0);
    }
};

struct UserPatch {
    std::optional<std::string> Password;
    std::optional<std::string> HWUid;
    std::optional<uint64_t> HWGroupId;  // 0 clears the group
    std::optional<int64_t> Privileges;  // replaces the mask whole

    static jsonex::Fields JsonFields() {
        return {
            jsonex::Field("Password", &UserPatch::Password, "password"),
            jsonex::Field("HWUid", &UserPatch::HWUid, "hwuid"),
            jsonex::Field("HWGroupId", &UserPatch::HWGroupId, "hwgid"),
            jsonex::Field("Privileges", &UserPatch::Privileges, "privileges"),
        };
    }
};

// Lower-case hex SHA-256 over the salt bytes followed by the password bytes.
std::string PasswordDigest(const std::vector<uint8_t>& salt, std::string_view password);

// The longest account name, in characters (code points) of its stored form.
inline constexpr std::size_t kMaxUserNameChars = 64;

// The one name rule for every new account, however it is made. The stored
// form of `typed`: NFKC-normalised and in lower case (LowerCase). Nullopt
// when refused: empty, not valid UTF-8, holding a control or format
// character (Unicode Cc, Cf; ZWJ and ZWNJ only where their script needs
// them), a character that shows as nothing or as a blank mark, one that is
// no character to show (unassigned, private-use, a line or paragraph
// separator, U+FFFD), a combining mark that draws as nothing (TextTraits,
// HasHiddenMark) or one that does not belong with its letter, such as a
// mark of another script (HasMarkOfAnotherScript), starting or ending with
// white space, starting with "$$" (the form deleted accounts are renamed
// to), or longer than kMaxUserNameChars. A typed name far longer than that
// is refused before it is normalised. Names that look alike are refused as
// taken by comparing their UserNameKey.
std::optional<std::string> NewUserName(std::string_view typed);

// Names with the same key look the same: NFKC-normalised, case-folded and
// reduced to their confusable skeleton (ConfusableSkeleton), so "ADMIN",
// "ａｄｍｉｎ" and "аdmin" with a Cyrillic "а" share the key of "admin", and a
// Persian name with ZWNJ that of the same letters without it. Also right
// for names stored before the rule existed (a name that is not UTF-8
// is its own key). A bot holds a few dozen accounts at most, so the keys of
// its names are computed when needed, not stored.
std::string UserNameKey(std::string_view name);

}  // namespace vcjuke
