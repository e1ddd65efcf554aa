// Accounts of a bot on its real database: limits, names, digests, the
// update rules, soft delete and login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "bot_fixture.h"
#include "model/user.h"
#include "util/encodings.h"

namespace vcjuke::testing {
namespace {

// Gives each test a fresh, initialised bot without accounts. The helpers create an account as the
// system, fetch a copy of one by identifier, and search the bot's log. An empty string from add
// stands for a refusal, so tests either assert that it is not empty before using the identifier or
// expect it to be empty.
class UserTest : public BotFixture {
protected:
    void SetUp() override {
        BotFixture::SetUp();
        bot_ = newBot();
        ASSERT_TRUE(bot_->Init(false).ok());
    }

    // Adds an account as the system; returns its identifier.
    std::string add(const std::string& name, int64_t privileges = PRIV_LOGIN, int64_t is_admin = 0,
                    std::optional<std::string> hwuid = std::nullopt,
                    const std::string& password = "secret") {
        User u;
        u.Name = name;
        u.Password = password;
        u.Privileges = privileges;
        u.IsAdmin = is_admin;
        u.HWUid = std::move(hwuid);
        // The default-constructed User is the acting account here and may grant anything,
        // administrator rights included. Tests of the privilege rules depend on this to set up
        // accounts that their acting user could not create.
        if (!bot_->AddUser(u, User{})) return {};
        // AddUser is called without its optional identifier argument, so the account is found
        // again by its stored name, which is lower case. If that name differs from
        // lowerName(name), add returns empty although the account exists; tests of unusual names
        // therefore check UserCount as well.
        for (const auto& user : bot_->UserList())
            if (user.Name == lowerName(name)) return user.Id;
        return {};
    }
    static std::string lowerName(std::string n) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which bytes above 127 may have as plain char. Working byte by byte, it suits
        // ASCII names only.
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return n;
    }
    // Dereferences the optional unchecked, so the identifier must belong to an existing account.
    // The result is a copy: it keeps its old values when the account changes later.
    User user(const std::string& id) { return *bot_->GetUserById(id); }
    // Compares the whole message, not a part of it, so the two limit messages, one of which begins
    // with the other, are told apart.
    bool logged(const std::string& message) {
        for (const auto& e : bot_->GetRLog())
            if (e.Message == message) return true;
        return false;
    }

    std::shared_ptr<Bot> bot_;
};

TEST_F(UserTest, FortyAccountsAtMostWhateverTheQuota) {
    // user0 to user39 fill the 40 places, so user40 is the first to be refused, and the table has
    // to agree with the log.
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(add("user" + std::to_string(i)).empty()) << i;
    EXPECT_TRUE(add("user40").empty());
    EXPECT_TRUE(logged("Exceeding limits. 40 users allowed per bot."));
    EXPECT_EQ(count(*bot_, "SELECT COUNT(*) FROM users"), 40);
}

TEST_F(UserTest, QuotaBelowFortyRefusesWithItsOwnMessage) {
    // Set on the running bot without storing or initialising again; the next AddUser already
    // follows it.
    bot_->LimitUsers = 3;
    for (const char* name : {"a", "b", "c"}) ASSERT_FALSE(add(name).empty());
    EXPECT_TRUE(add("d").empty());
    EXPECT_TRUE(logged("Exceeding limits."));
}

TEST_F(UserTest, NamesAreLowerCaseAndUnique) {
    const std::string id = add("Alice", PRIV_LOGIN, 0, "hw-1");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(user(id).Name, "alice");
    EXPECT_TRUE(logged("Adding new user alice"));  // the stored name, one blank apart
    // A duplicate name is refused before the "Adding new user" line is written, so the log must
    // not grow.
    const size_t lines = bot_->GetRLog().size();
    EXPECT_TRUE(add("ALICE").empty());
    EXPECT_EQ(bot_->GetRLog().size(), lines);
    // The voice-chat identifier is unique too: the table ignores the row.
    EXPECT_TRUE(add("bob", PRIV_LOGIN, 0, "hw-1").empty());
    EXPECT_EQ(bot_->UserCount(), 1u);
}

TEST_F(UserTest, NamesAreLowerCaseBeyondAscii) {
    User first;
    first.Name = "ÄLICE";
    first.Password = "x";
    std::string id;
    // Asks AddUser for the identifier directly, since the byte-wise lowerName of the add helper
    // would leave the Ä as it is and not find the stored name.
    ASSERT_TRUE(bot_->AddUser(first, User{}, &id));
    EXPECT_EQ(user(id).Name, "älice");
    User second = first;
    // Differs from the first name in case alone, and in a letter outside ASCII, so a comparison
    // that folds ASCII only would let it in.
    second.Name = "älice";
    EXPECT_FALSE(bot_->AddUser(second, User{}));
    EXPECT_EQ(bot_->UserCount(), 1u);
}

// Names stored before the name rule stay as they are and still take their
// look-alikes; names that are not UTF-8 are refused. (Table of the rule:
// support/user_name_cases.h, run on the web and chat paths.)
TEST_F(UserTest, NameRuleKeepsStoredNames) {
    const std::string full_width = "\uFF4C\uFF45\uFF47\uFF41\uFF43\uFF59";  // "legacy"
    // Written straight into the table because AddUser would apply the present name rule, and this
    // name stands for one stored without it.
    ASSERT_TRUE(bot_->Database->Exec(
        "INSERT INTO users (uuid, name, salt, password, created, createdby, lastchange, "
        "lastchangeby) VALUES ('old-id', ?, '', '', 0, '', 0, '')",
        {full_width}));
    // The bot answers from its loaded accounts, so a row inserted behind its back counts only
    // after LoadUsers.
    bot_->LoadUsers();
    ASSERT_EQ(user("old-id").Name, full_width);
    // Lower case, upper case and full-width capitals all reduce to the same letters as the stored
    // name.
    for (const char* look_alike : {"legacy", "LEGACY", "\uFF2C\uFF25\uFF27\uFF21\uFF23\uFF39"}) {
        EXPECT_TRUE(add(look_alike).empty()) << look_alike;
    }
    // Three ways to break UTF-8: a byte that never occurs in it, an overlong form of the zero
    // character, and a three-byte sequence cut after two. The z matters as well: a letter from a
    // to f would be read as part of the hex escape.
    for (const char* not_utf8 : {"a\xFFz", "\xC0\x80", "a\xE2\x80"}) {
        EXPECT_TRUE(add(not_utf8).empty());
    }
    EXPECT_EQ(bot_->UserCount(), 1u);
    EXPECT_EQ(user("old-id").Name, full_width);

    // A stored name holding a character that shows as nothing takes the
    // names that look the same.
    const std::string hidden = "old\u034Fname";  // a combining grapheme joiner
    ASSERT_TRUE(bot_->Database->Exec(
        "INSERT INTO users (uuid, name, salt, password, created, createdby, lastchange, "
        "lastchangeby) VALUES ('old-hidden', ?, '', '', 0, '', 0, '')",
        {hidden}));
    bot_->LoadUsers();
    // The third name begins with a Cyrillic o, which looks like the Latin one.
    for (const char* look_alike : {"oldname", "OLDNAME", "\u043Eldname"}) {
        EXPECT_TRUE(add(look_alike).empty()) << look_alike;
    }
    // One account from each of the two inserted rows. The count also proves that the refused names
    // were really not stored, which an empty result from add alone would not.
    EXPECT_EQ(bot_->UserCount(), 2u);
    EXPECT_EQ(user("old-hidden").Name, hidden);
}

// Names with a blank inside, which chat registration cannot carry, follow
// the rule of the shared table.
TEST_F(UserTest, NamesWithBlanksInside) {
    const std::string id = add("DJ Mike");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(user(id).Name, "dj mike");
    // Each imitates the stored name in another way: "rn" reads like "m", U+2800 and U+3164 are
    // shown as blanks without being spaces, and the last hides a grapheme joiner after a real
    // blank.
    for (const char* refused : {"dj rnike", "dj\u2800mike", "dj\u3164mike", "dj \u034Fmike"}) {
        EXPECT_TRUE(add(refused).empty()) << refused;
    }
    EXPECT_EQ(bot_->UserCount(), 1u);
}

// A joiner that Persian needs is part of the name, yet the same letters
// without it look alike: whichever comes first takes the other.
TEST_F(UserTest, NamesWithAndWithoutAJoinerTakeEachOther) {
    // U+200C is the zero-width non-joiner. Two separate names are used so that both orders are
    // covered: here the spelling with the joiner is stored first, and in the second pair the one
    // without it.
    const std::string with_zwnj = "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627";
    const std::string without = "\u0639\u0644\u06CC\u0631\u0636\u0627";
    ASSERT_FALSE(add(with_zwnj).empty());
    EXPECT_TRUE(add(without).empty());
    const std::string other_without = "\u0646\u06CC\u06A9\u0646\u0627\u0645";
    const std::string other_with_zwnj = "\u0646\u06CC\u06A9\u200C\u0646\u0627\u0645";
    ASSERT_FALSE(add(other_without).empty());
    EXPECT_TRUE(add(other_with_zwnj).empty());
    EXPECT_EQ(bot_->UserCount(), 2u);
}

// Normalising a run of combining marks takes time growing with the square
// of its length (seconds for these 65 KB): a name that long is refused
// before. Measured in this thread's processor time, which a busy machine
// does not stretch.
TEST_F(UserTest, AFarTooLongNameIsRefusedBeforeItIsNormalised) {
    // U+0F73 takes three bytes in UTF-8, so the loop stops at 22187 characters, or 66561 bytes,
    // which decompose into 44374 marks in one run.
    std::string vowels;  // TIBETAN VOWEL SIGN II, two marks once decomposed
    while (vowels.size() < 65 * 1024) vowels += "\u0F73";
    const auto cpu_seconds = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    // The clock counts this thread alone, so the measurement holds as long as AddUser checks the
    // name in the calling thread.
    const double start = cpu_seconds();
    EXPECT_TRUE(add("n" + vowels).empty());
    // Far below the seconds that normalising would take, yet roomy enough for a slow machine to
    // build and refuse the name.
    EXPECT_LT(cpu_seconds() - start, 0.1);
    EXPECT_EQ(bot_->UserCount(), 0u);
}

TEST_F(UserTest, PasswordDigestIsSha256OfSaltBytesAndPassword) {
    const std::vector<uint8_t> zero_salt(16, 0);
    // Built with the count constructor, because a literal of zero bytes would end at the first
    // one. The digest covers the 16 raw salt bytes followed by the password, not the salt's hex
    // text.
    std::string input(16, '\0');
    input += "abc";
    EXPECT_EQ(PasswordDigest(zero_salt, "abc"), HexEncode(Sha256(input)));

    const std::string id = add("carol", PRIV_LOGIN, 0, std::nullopt, "pw");
    const User u = user(id);
    // The salt is kept as hex text: 16 bytes make 32 digits. It therefore has to be decoded before
    // it goes into PasswordDigest.
    ASSERT_EQ(u.Salt.size(), 32u);
    EXPECT_EQ(u.PasswordHash, PasswordDigest(*HexDecode(u.Salt), "pw"));
    // The clear password does not stay in the loaded account; what remains is the salt and the
    // digest.
    EXPECT_TRUE(u.Password.empty());
    auto stored = bot_->Database->QueryText("SELECT password FROM users WHERE uuid = ?", {id});
    // Query results are nested: the outer level says whether there was a result, the inner one is
    // empty for an SQL NULL. Hence the two dereferences.
    EXPECT_EQ(**stored, u.PasswordHash);
}

TEST_F(UserTest, AuthorizeNeedsTheExactNameAndPassword) {
    const std::string id = add("alice", PRIV_LOGIN, 0, std::nullopt, "right");
    EXPECT_EQ(bot_->AuthorizeUser("alice", "right", false), id);
    // Creating an account lowers the case of its name, but logging in does not: the name has to be
    // given as stored.
    EXPECT_FALSE(bot_->AuthorizeUser("Alice", "right", false));
    EXPECT_FALSE(bot_->AuthorizeUser("alice", "wrong", false));
    // With true as the third argument the password is not checked, so even an empty one is
    // accepted.
    EXPECT_EQ(bot_->AuthorizeUser("alice", "", true), id);
    auto last = bot_->Database->QueryText("SELECT lastlogin FROM users WHERE uuid = ?", {id});
    ASSERT_TRUE(last);
    // The inner value is set, so the column is no longer NULL: a successful login has recorded its
    // time.
    EXPECT_TRUE(*last);
}

TEST_F(UserTest, UpdateRules) {
    const std::string admin = add("root", kAllPrivileges, 1);
    const std::string editor = add("editor", PRIV_LOGIN | PRIV_EDITUSERS | PRIV_PLAYBACK);
    const std::string plain = add("plain", PRIV_LOGIN);
    const std::string other = add("other", PRIV_LOGIN);
    const std::string stronger = add("stronger", PRIV_LOGIN | PRIV_EDITBOT);
    // Copies taken before the cases run. The acting accounts keep these privileges throughout,
    // even after a case has changed the stored account.
    const User admin_u = user(admin), editor_u = user(editor), plain_u = user(plain);

    // Fields that the callback does not set stay empty in the patch, and UpdateUser leaves those
    // alone. A patch with no field set at all is refused with "Nothing changed".
    auto patch = [](auto fill) {
        UserPatch p;
        fill(p);
        return p;
    };
    // The cases share one set of accounts and run in order, so each successful one changes the
    // ground for the next. The refusals on "stronger" have to come before the administrator takes
    // PRIV_EDITBOT from it, since after that the editor holds every bit it has. An empty error
    // means that the update went through.
    const struct {
        const char* name;
        std::string target;
        UserPatch patch;
        const User* acting;
        std::optional<std::string> error;
    } cases[] = {
        {"other's account without the right", other, patch([](UserPatch& p) { p.HWUid = "x"; }),
         &plain_u, "Insufficient Privileges"},
        {"no acting account", other, patch([](UserPatch& p) { p.HWUid = "x"; }), nullptr,
         "Insufficient Privileges"},
        {"own password without the right", plain, patch([](UserPatch& p) { p.Password = "new"; }),
         &plain_u, std::nullopt},
        {"administrator's privileges", admin, patch([](UserPatch& p) { p.Privileges = 1; }),
         &admin_u, "Cannot change privileges of an administrative account"},
        {"administrator's password by another", admin,
         patch([](UserPatch& p) { p.Password = "x"; }), &editor_u,
         "Administrator passwords can only be changed by the administrator"},
        {"own privileges", editor, patch([](UserPatch& p) { p.Privileges = 1; }), &editor_u,
         "Insufficient Privileges"},
        {"granting a bit one lacks", other,
         patch([](UserPatch& p) { p.Privileges = PRIV_LOGIN | PRIV_EDITBOT; }), &editor_u,
         "Insufficient Privileges"},
        {"granting a bit one holds", other,
         patch([](UserPatch& p) { p.Privileges = PRIV_LOGIN | PRIV_PLAYBACK; }), &editor_u,
         std::nullopt},
        {"administrator's hwuid by a non-administrator", admin,
         patch([](UserPatch& p) { p.HWUid = "x"; }), &editor_u, "Insufficient Privileges"},
        {"empty patch", other, UserPatch{}, &editor_u, "Nothing changed"},
        {"password of an account holding a bit one lacks", stronger,
         patch([](UserPatch& p) { p.Password = "x"; }), &editor_u, "Insufficient Privileges"},
        {"hwuid of an account holding a bit one lacks", stronger,
         patch([](UserPatch& p) { p.HWUid = "editor-uid"; }), &editor_u, "Insufficient Privileges"},
        {"group of an account holding a bit one lacks", stronger,
         patch([](UserPatch& p) { p.HWGroupId = 9; }), &editor_u, "Insufficient Privileges"},
        {"taking a bit away from a stronger account", stronger,
         patch([](UserPatch& p) { p.Privileges = PRIV_LOGIN; }), &editor_u,
         "Insufficient Privileges"},
        {"taking every bit away from a stronger account", stronger,
         patch([](UserPatch& p) { p.Privileges = 0; }), &editor_u, "Insufficient Privileges"},
        {"the administrator takes a bit away from anyone", stronger,
         patch([](UserPatch& p) { p.Privileges = PRIV_LOGIN; }), &admin_u, std::nullopt},
        {"taking every bit away from an account holding only bits one holds", plain,
         patch([](UserPatch& p) { p.Privileges = 0; }), &editor_u, std::nullopt},
        {"password of an account holding only bits one holds", other,
         patch([](UserPatch& p) { p.Password = "y"; }), &editor_u, std::nullopt},
        {"the administrator changes anyone's credentials", editor,
         patch([](UserPatch& p) { p.HWUid = "e"; }), &admin_u, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bot_->UpdateUser(c.target, c.patch, c.acting), c.error);
    }
    // The final state shows which patches took effect: "other" got PRIV_PLAYBACK from the editor,
    // who holds it, but not PRIV_EDITBOT.
    EXPECT_EQ(user(other).Privileges, PRIV_LOGIN | PRIV_PLAYBACK);
    EXPECT_EQ(user(stronger).Privileges, PRIV_LOGIN);
    // The refused patch with "editor-uid" has left no trace in the account.
    EXPECT_FALSE(user(stronger).HWUid);
    EXPECT_EQ(user(plain).Privileges, 0);
}

// Deleting an account follows the rule of changing one: nobody deletes an
// account holding a bit they lack, or an administrator, unless they are one.
TEST_F(UserTest, DeleteRules) {
    const User admin = user(add("root", kAllPrivileges, 1));
    const User editor = user(add("editor", PRIV_LOGIN | PRIV_EDITUSERS));
    // add creates the targets as the system, so they can hold more than the editor does. The third
    // target has no bit that the editor lacks and is protected by is_admin alone.
    const struct {
        const char* name;
        int64_t privileges, is_admin;
        const User* acting;
        bool deleted;
    } cases[] = {
        {"an account holding bits one lacks", 69901, 0, &editor, false},
        {"an account holding one bit one lacks", PRIV_LOGIN | PRIV_EDITBOT, 0, &editor, false},
        {"another administrator", PRIV_LOGIN, 1, &editor, false},
        {"an account holding only bits one holds", PRIV_LOGIN | PRIV_EDITUSERS, 0, &editor, true},
        {"an account without privileges", 0, 0, &editor, true},
        {"the administrator deletes anyone", 69901, 0, &admin, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every target gets its own number, because those whose deletion is refused stay and keep
        // their names taken.
        const std::string id = add("target" + std::to_string(n++), c.privileges, c.is_admin);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(bot_->DeleteUser(id, *c.acting), c.deleted);
        EXPECT_EQ(bot_->GetUserById(id).has_value(), !c.deleted);
        // Deletion is a mark and not a removal: the account is gone for GetUserById, but its row
        // is still there with locked set to kUserDeleted.
        auto locked = bot_->Database->QueryInt("SELECT locked FROM users WHERE uuid = ?", {id});
        EXPECT_EQ(**locked, c.deleted ? kUserDeleted : 0);
    }
}

TEST_F(UserTest, PasswordChangeDrawsANewSaltAndEndsOldSessions) {
    const std::string id = add("dave", PRIV_LOGIN, 0, std::nullopt, "old");
    const User before = user(id);
    UserPatch p;
    p.Password = "new";
    // The copy is passed as the acting account too, so dave changes his own password, which needs
    // no right to edit users.
    ASSERT_FALSE(bot_->UpdateUser(id, p, &before));
    const User after = user(id);
    // With the old salt, choosing the same password again would give the same digest; a new salt
    // makes it differ.
    EXPECT_NE(after.Salt, before.Salt);
    EXPECT_TRUE(after.PasswordTimestamp);
    EXPECT_EQ(bot_->AuthorizeUser("dave", "new", false), id);
    EXPECT_FALSE(bot_->AuthorizeUser("dave", "old", false));
}

TEST_F(UserTest, GroupZeroClearsAndTakenIdentifiersAreRefused) {
    const std::string a = add("a", PRIV_LOGIN, 0, "uid-a");
    const std::string b = add("b", PRIV_LOGIN);
    const User admin = user(add("boss", kAllPrivileges, 1));
    UserPatch set_group;
    set_group.HWGroupId = 7;
    // HWGroupId is optional: empty in a patch means no change, 7 sets the group, and 0, used
    // further down, clears it.
    ASSERT_FALSE(bot_->UpdateUser(a, set_group, &admin));
    EXPECT_EQ(user(a).HWGroupId, 7u);

    UserPatch taken;
    taken.HWUid = "uid-a";
    // The user and the group identifier share one message, so the text does not tell which of them
    // was taken. The refusal leaves the account without an identifier.
    EXPECT_EQ(bot_->UpdateUser(b, taken, &admin), "hwuid/hwgid already in use");
    EXPECT_FALSE(user(b).HWUid);
    UserPatch taken_group;
    taken_group.HWGroupId = 7;
    EXPECT_EQ(bot_->UpdateUser(b, taken_group, &admin), "hwuid/hwgid already in use");

    UserPatch clear;
    clear.HWGroupId = 0;
    ASSERT_FALSE(bot_->UpdateUser(a, clear, &admin));
    EXPECT_FALSE(user(a).HWGroupId);
    // The row is found but the value inside is NULL: clearing stores no group at all, not the
    // number 0.
    auto stored = bot_->Database->QueryInt("SELECT hwgid FROM users WHERE uuid = ?", {a});
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
}

TEST_F(UserTest, SoftDeleteFreesTheNameAndSurvivesReload) {
    const User admin = user(add("boss", kAllPrivileges, 1));
    const std::string id = add("erin", PRIV_LOGIN, 0, "uid-e");
    ASSERT_TRUE(bot_->DeleteUser(id, admin));
    EXPECT_FALSE(bot_->GetUserById(id));
    // An account already deleted counts as unknown, so deleting it again returns false even for
    // the administrator.
    EXPECT_FALSE(bot_->DeleteUser(id, admin));
    // Uses the same name and the same voice-chat identifier as the deleted account, so deletion
    // has to free both.
    EXPECT_FALSE(add("erin", PRIV_LOGIN, 0, "uid-e").empty());
    auto locked = bot_->Database->QueryInt("SELECT locked FROM users WHERE uuid = ?", {id});
    EXPECT_EQ(**locked, 100);
    auto name = bot_->Database->QueryText("SELECT name FROM users WHERE uuid = ?", {id});
    // The deleted row keeps its old name between dollar signs, which frees the plain one. rfind
    // with position 0 tests just the beginning, so more text may follow.
    EXPECT_TRUE(name->value().rfind("$$erin$$", 0) == 0) << name->value();

    bot_->TouchUserLogin(admin.Id);
    EXPECT_TRUE(user(admin.Id).LastLogin);
    // Rebuilds the accounts from the table, where the row of the deleted erin still exists. It has
    // to be passed over, leaving boss and the new erin.
    bot_->LoadUsers();
    EXPECT_FALSE(bot_->GetUserById(id));
    EXPECT_EQ(bot_->UserCount(), 2u);
    // The last login is written but not read back.
    EXPECT_FALSE(user(admin.Id).LastLogin);
}

TEST_F(UserTest, NonAdministratorCannotCreateAnAdministrator) {
    const User editor = user(add("editor", PRIV_LOGIN | PRIV_EDITUSERS));
    User admin;
    admin.Name = "sneaky";
    admin.Password = "x";
    // Being an administrator is a flag apart from the privilege bits, so it is refused even though
    // no bit is asked for.
    admin.IsAdmin = 1;
    EXPECT_FALSE(bot_->AddUser(admin, editor));
    User strong;
    strong.Name = "strong";
    strong.Password = "x";
    strong.Privileges = PRIV_EDITBOT;
    EXPECT_FALSE(bot_->AddUser(strong, editor));
    // The same name is tried again with a bit that the editor holds. It succeeds, so the refusal
    // before has not left the name taken.
    strong.Privileges = PRIV_LOGIN;
    EXPECT_TRUE(bot_->AddUser(strong, editor));
}

TEST(PrivilegeTest, TableAndTest) {
    EXPECT_EQ(PrivilegeTable().size(), 18u);
    // Each entry has to be exactly twice the one before, starting at 1, so the index in the table
    // is also the bit position. A gap, a duplicate or a swapped pair fails here.
    int64_t expected = 1;
    for (const auto& p : PrivilegeTable()) {
        EXPECT_EQ(p.bit, expected);
        expected <<= 1;
    }
    // Index 8 is the bit 256. Checking one label in the middle shows whether the texts have
    // shifted against the bits.
    EXPECT_STREQ(PrivilegeTable()[8].label, "Start / stop Bot");
    User u;
    u.Privileges = PRIV_LOGIN | PRIV_PLAYBACK;
    EXPECT_TRUE(User::HasPrivilege(&u, PRIV_PLAYBACK));
    EXPECT_FALSE(User::HasPrivilege(&u, PRIV_EDITBOT));
    // Without an account there are no privileges: a null pointer gives false and is not
    // dereferenced.
    EXPECT_FALSE(User::HasPrivilege(nullptr, PRIV_LOGIN));
}

TEST(UserJsonTest, ViewHidesSecrets) {
    User u;
    u.Id = "i";
    u.Salt = "s";
    u.PasswordHash = "h";
    // The same account is written twice: MarshalStandard includes the digest, while Marshal
    // produces the view without salt, digest and password. A new secret field in User has to be
    // left out of the view as well.
    auto plain = nlohmann::json::parse(jsonex::MarshalStandard(u).text);
    auto view = nlohmann::json::parse(jsonex::Marshal(u).text);
    EXPECT_TRUE(plain.contains("hash"));
    EXPECT_FALSE(view.contains("hash"));
    EXPECT_FALSE(view.contains("salt"));
    EXPECT_FALSE(view.contains("password"));
    EXPECT_EQ(view["hwuid"], nullptr);
    // The name appears under the key username, and an empty one is written as an empty string.
    EXPECT_EQ(view["username"], "");
}

}  // namespace
}  // namespace vcjuke::testing
