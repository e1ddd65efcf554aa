/*
 * Pins down session tokens from the signature through the token text to the checks on time and
 * purpose. Most tests take SampleSession, sign it with TestKey, and hand it to the verification
 * directly or by way of EncodeToken and DecodeToken. Signatures and text are also compared with
 * openssl, python3 and the Snappy library, so a mistake shared by encoder and decoder cannot hide.
 * The current time is passed in as kNow, so no result depends on the clock. For sessions,
 * signature and lifetime are separate calls; CheckTransitToken joins the steps for transit tokens.
 */
#include "api/session_token.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <random>

#include "util/encodings.h"
#include "token_oracles.h"

namespace vcjuke {
namespace {

using namespace std::string_literals;

constexpr std::int64_t kNow = 1'765'000'000;

// Byte i is i * 7 + 1, giving 1, 8, 15 and so on up to 218 for i = 31. No two bytes are equal, so
// a reordered or shortened key would show in the signature.
std::vector<std::uint8_t> TestKey() {
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

// The signature is left empty. Callers change the fields they need first and sign last, since a
// later change to a signed field makes the signature stale.
UserSession SampleSession(std::int64_t timestamp = kNow) {
    return UserSession{.Id = "0b6d2b4e-8f0e-4c3a-9d51-6a3f1c2e7b90",
                       .BotId = "3f2a9c1e-5b7d-4e8f-a1c3-d5e7f9b1c3a5",
                       .Username = "alice",
                       .Timestamp = timestamp,
                       .Signature = {}};
}

// Wraps any JSON text the way a token is wrapped, so tests can bring the decoder's JSON stage
// input that EncodeToken would not produce.
std::string SnappyBlockToken(std::string_view json) {
    std::string block;
    snappy::Compress(json.data(), json.size(), &block);
    return Base64Encode(block);
}

// --- Signatures against the openssl command-line tool ---------------------

TEST(SessionTokenSignature, MatchesOpensslHmacForEveryPurpose) {
    const std::vector<std::uint8_t> key = TestKey();
    struct Case {
        std::int64_t timestamp;
        std::string username;
        std::optional<TransitPurpose> purpose;
        std::string signedText;  // what the signature must cover after BotId
    };
    // The parts are joined without separators, and a transit purpose adds its own word at the end.
    // A negative time keeps its minus sign, as in "bob-5", and the name is signed as its plain
    // UTF-8 bytes, not in its JSON-escaped form.
    const std::vector<Case> cases = {
        {1'700'000'000, "alice", std::nullopt, "alice1700000000"},
        {1'700'000'000, "alice", TransitPurpose::SingleSignOn, "alice1700000000sso"},
        {1'700'000'000, "alice", TransitPurpose::Stream, "alice1700000000stream"},
        {-5, "bob", std::nullopt, "bob-5"},
        {0, "J\xc3\xbcrgen <&>", std::nullopt, "J\xc3\xbcrgen <&>0"},
    };
    for (const Case& c : cases) {
        UserSession session = SampleSession(c.timestamp);
        session.Username = c.username;
        if (c.purpose) {
            SignTransit(session, key, *c.purpose);
        } else {
            Sign(session, key);
        }
        const std::string message = session.BotId + c.signedText;
        EXPECT_EQ(session.Signature, testing::OpensslHmacSha256Hex(key, AsBytes(message)))
            << c.signedText;
    }
}

TEST(SessionTokenSignature, IdIsNotSignedSoCallersMustCheckTheName) {
    const std::vector<std::uint8_t> key = TestKey();
    UserSession session = SampleSession();
    Sign(session, key);
    UserSession otherId = session;
    otherId.Id = "another-user";
    // The record documents this: the auth layer must compare the looked-up
    // user's name with the signed Username.
    EXPECT_TRUE(VerifySessionSignature(otherId, key, kNow));
}

// --- Token text ------------------------------------------------------------

TEST(SessionTokenText, IsBase64OfARawSnappyBlockOfTheCompactJson) {
    const std::vector<std::uint8_t> key = TestKey();
    UserSession session = SampleSession(1'700'000'000);
    Sign(session, key);
    const std::string token = EncodeToken(session);

    // Written out by hand because the comparison is exact: members in the order i, b, u, t, s, no
    // spaces, and the time as a number.
    const std::string expectedJson = R"({"i":"0b6d2b4e-8f0e-4c3a-9d51-6a3f1c2e7b90",)"
                                     R"("b":"3f2a9c1e-5b7d-4e8f-a1c3-d5e7f9b1c3a5",)"
                                     R"("u":"alice","t":1700000000,"s":")" +
                                     session.Signature + R"("})";
    EXPECT_EQ(EncodeSessionJson(session), expectedJson);

    // python3 decodes the Base64; the Snappy library's own block decoder
    // (not the framing one) must give back exactly the JSON.
    const std::vector<std::uint8_t> block = testing::PythonBase64Decode(token);
    std::string json;
    ASSERT_TRUE(
        snappy::Uncompress(reinterpret_cast<const char*>(block.data()), block.size(), &json));
    EXPECT_EQ(json, expectedJson);
    // Encoding the block again must give the same text, which also fixes the alphabet and padding
    // and rules out line breaks.
    EXPECT_EQ(testing::PythonBase64(block), token);
}

TEST(SessionTokenText, JsonEscapingIsReadBackByPython) {
    struct Case {
        std::string name;
        std::string expectedByPython;  // the value python reads back
    };
    // Each byte that is not part of valid UTF-8 turns into its own U+FFFD, the bytes ef bf bd. So
    // the surrogate ed a0 80 gives three of them, the overlong c0 af two, and f4 90 80 80 four.
    // The last case needs the s suffix, as a plain literal would end at the zero byte.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"quote\" back\\slash /", "quote\" back\\slash /"},
        {"tab\t nl\n cr\r ctl\x01\x1f del\x7f", "tab\t nl\n cr\r ctl\x01\x1f del\x7f"},
        {"<script>&amp;", "<script>&amp;"},
        {"J\xc3\xbcrgen \xe9\x9f\xb3\xe6\xa5\xbd \xf0\x9f\x8e\xb5",
         "J\xc3\xbcrgen \xe9\x9f\xb3\xe6\xa5\xbd \xf0\x9f\x8e\xb5"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\xe2\x80\xa8para\xe2\x80\xa9"},
        {"bad\xff\xc3 \xed\xa0\x80",
         "bad\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf \xf4\x90\x80\x80",  // overlong, above U+10FFFF
         "\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"nul\0end"s, "nul\0end"s},
    };
    testing::TempDir dir;
    for (std::size_t n = 0; n < cases.size(); ++n) {
        UserSession session = SampleSession();
        session.Username = cases[n].name;
        session.Id = cases[n].name;
        const std::string json = EncodeSessionJson(session);
        // These characters must be written as escapes. Python then reads the original characters
        // back, which shows that they were escaped and not dropped.
        for (const char raw : {'<', '>', '&'}) {
            EXPECT_EQ(json.find(raw), std::string::npos) << json;
        }
        EXPECT_EQ(json.find("\xe2\x80\xa8"), std::string::npos) << json;

        const std::string file = WriteBytes(dir, "json" + std::to_string(n), AsBytes(json));
        // The JSON goes through a file, so the shell never interprets quotes or control characters
        // in the name. Python prints the name as hex, so the output does not depend on the
        // console's encoding.
        const std::string seen = testing::RunCommand(
            "python3 -c 'import json,sys; d=json.loads(open(sys.argv[1],\"rb\").read()); "
            "print(\",\".join(d.keys())); print(d[\"u\"].encode(\"utf-8\").hex())' '" +
            file + "'");
        EXPECT_EQ(seen, "i,b,u,t,s\n" + HexEncode(AsBytes(cases[n].expectedByPython)) + "\n")
            << json;

        // A name with invalid bytes comes back with U+FFFD in their place, so only names that were
        // valid from the start can survive the round trip unchanged.
        if (cases[n].name == cases[n].expectedByPython) {  // nothing had to be replaced
            EXPECT_EQ(DecodeToken(EncodeToken(session)), session) << json;
        }
    }
}

// --- Verification ----------------------------------------------------------

class SessionTokenVerify : public ::testing::Test {
protected:
    std::vector<std::uint8_t> key = TestKey();

    // Sends the signed session through the token text and back, so the tests verify what a client
    // would return. The result is dereferenced unchecked, which needs the decoding to succeed.
    UserSession Issued(std::int64_t timestamp = kNow) {
        UserSession session = SampleSession(timestamp);
        Sign(session, key);
        return *DecodeToken(EncodeToken(session));
    }
};

TEST_F(SessionTokenVerify, TamperedFieldsFail) {
    const UserSession good = Issued();
    ASSERT_TRUE(VerifySessionSignature(good, key, kNow));

    struct Case {
        const char* what;
        void (*tamper)(UserSession&);
    };
    // A proper signature has 64 hex digits. The changed lengths are 62 and 66, which still form
    // whole bytes, and 63, which does not. Moving the time back by one second keeps it well inside
    // the allowed range, so only the signature can refuse it.
    const Case cases[] = {
        {"bot", [](UserSession& s) { s.BotId.back() ^= 1; }},
        {"user", [](UserSession& s) { s.Username = "alicf"; }},
        {"time", [](UserSession& s) { s.Timestamp -= 1; }},
        {"signature digit",
         [](UserSession& s) { s.Signature[10] = s.Signature[10] == 'a' ? 'b' : 'a'; }},
        {"signature truncated", [](UserSession& s) { s.Signature.resize(62); }},
        {"signature extended", [](UserSession& s) { s.Signature += "00"; }},
        {"signature odd length", [](UserSession& s) { s.Signature.pop_back(); }},
        {"signature not hex", [](UserSession& s) { s.Signature[0] = 'g'; }},
        {"signature empty", [](UserSession& s) { s.Signature.clear(); }},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so the changes do not add up.
        UserSession session = good;
        c.tamper(session);
        EXPECT_FALSE(VerifySessionSignature(session, key, kNow)) << c.what;
    }

    std::vector<std::uint8_t> otherKey = key;
    // Flips one bit of the last byte, 218 to 90, to show that the key counts to its end.
    otherKey[31] ^= 0x80;
    EXPECT_FALSE(VerifySessionSignature(good, otherKey, kNow)) << "other key";
}

TEST_F(SessionTokenVerify, UpperCaseSignatureHexIsAccepted) {
    UserSession session = Issued();
    // The hex digits may be in either case, so comparing the signature as plain text with a
    // lower-case digest would break this.
    for (char& c : session.Signature) c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(VerifySessionSignature(session, key, kNow));
}

TEST_F(SessionTokenVerify, PurposesAreNotInterchangeable) {
    // The three sessions have the same fields and differ only in the purpose they were signed for.
    // The nine checks below cover each session against each purpose, and just the three matching
    // pairs pass.
    UserSession session = SampleSession();
    Sign(session, key);
    UserSession sso = SampleSession();
    SignTransit(sso, key, TransitPurpose::SingleSignOn);
    UserSession stream = SampleSession();
    SignTransit(stream, key, TransitPurpose::Stream);

    EXPECT_TRUE(VerifySessionSignature(session, key, kNow));
    EXPECT_TRUE(VerifyTransitSignature(sso, key, TransitPurpose::SingleSignOn, kNow));
    EXPECT_TRUE(VerifyTransitSignature(stream, key, TransitPurpose::Stream, kNow));

    EXPECT_FALSE(VerifyTransitSignature(session, key, TransitPurpose::SingleSignOn, kNow));
    EXPECT_FALSE(VerifyTransitSignature(session, key, TransitPurpose::Stream, kNow));
    EXPECT_FALSE(VerifySessionSignature(sso, key, kNow));
    EXPECT_FALSE(VerifyTransitSignature(sso, key, TransitPurpose::Stream, kNow));
    EXPECT_FALSE(VerifySessionSignature(stream, key, kNow));
    EXPECT_FALSE(VerifyTransitSignature(stream, key, TransitPurpose::SingleSignOn, kNow));
}

TEST_F(SessionTokenVerify, DigitsMovedFromNameIntoTimeAreRefused) {
    // b + u + t has no separators: "bob12" at T signs the same bytes as
    // "bob" at 12T, a time far in the future that would never expire.
    UserSession issued = SampleSession();
    issued.Username = "bob12";
    Sign(issued, key);
    UserSession forged = issued;
    forged.Username = "bob";
    // With kNow at 1765000000 the time becomes 121765000000, so both sessions sign
    // "bob121765000000" after the bot's id.
    forged.Timestamp = std::stoll("12" + std::to_string(kNow));
    // Signing the forged session afresh gives the very signature it already has. The refusal below
    // must therefore come from the limit on future times, not from a signature mismatch.
    EXPECT_EQ(forged.Signature, [&] {
        UserSession resigned = forged;
        Sign(resigned, key);
        return resigned.Signature;
    }()) << "the forgery premise";
    EXPECT_FALSE(VerifySessionSignature(forged, key, kNow));
    EXPECT_FALSE(SessionLifetimeValid(forged.Timestamp, kNow, std::nullopt));
}

TEST_F(SessionTokenVerify, FutureTimestampsBeyondFiveMinutesFail) {
    // The limit itself still passes: 300 seconds ahead is accepted and 301 is not. The transit
    // session below is correctly signed too, which leaves its time as the only reason to refuse
    // it.
    EXPECT_TRUE(VerifySessionSignature(Issued(kNow + 300), key, kNow));
    EXPECT_FALSE(VerifySessionSignature(Issued(kNow + 301), key, kNow));
    UserSession transit = SampleSession(kNow + 301);
    SignTransit(transit, key, TransitPurpose::Stream);
    EXPECT_FALSE(VerifyTransitSignature(transit, key, TransitPurpose::Stream, kNow));
}

TEST_F(SessionTokenVerify, EmptyKeyStillSignsAndVerifies) {
    const std::vector<std::uint8_t> noKey;
    UserSession session = SampleSession();
    Sign(session, noKey);
    // HMAC-SHA256 gives 32 bytes whatever the key's length, hence 64 hex digits.
    EXPECT_EQ(session.Signature.size(), 64u);
    EXPECT_TRUE(VerifySessionSignature(session, noKey, kNow));
    EXPECT_FALSE(VerifySessionSignature(session, key, kNow));
}

// --- Lifetimes -------------------------------------------------------------

TEST(SessionTokenLifetime, EdgesOfEveryRule) {
    struct Case {
        std::int64_t age;  // now - issuedAt
        std::optional<std::int64_t> passwordChangedAgo;
        bool session;
        bool transit;
    };
    // A session is still valid at exactly 86400 seconds, but a transit token has already ended at
    // 30. In the row {100, 99} the token was issued at kNow - 100 and the password changed one
    // second later, so it is refused; with both in the same second it is accepted.
    const Case cases[] = {
        {0, std::nullopt, true, true},
        {29, std::nullopt, true, true},
        {30, std::nullopt, true, false},
        {86400, std::nullopt, true, false},
        {86401, std::nullopt, false, false},
        {-300, std::nullopt, true, true},
        {-301, std::nullopt, false, false},
        {100, 100, true, false},  // issued at the password change
        {100, 99, false, false},  // issued before it
        {100, 101, true, false},
    };
    for (const Case& c : cases) {
        const std::optional<std::int64_t> changedAt =
            c.passwordChangedAgo ? std::optional(kNow - *c.passwordChangedAgo) : std::nullopt;
        EXPECT_EQ(SessionLifetimeValid(kNow - c.age, kNow, changedAt), c.session)
            << "age " << c.age;
        // TransitLifetimeValid takes no password change, so the transit column counts only in rows
        // without one.
        if (!c.passwordChangedAgo) {
            EXPECT_EQ(TransitLifetimeValid(kNow - c.age, kNow), c.transit) << "age " << c.age;
        }
    }
}

TEST(SessionTokenTransit, CheckTransitTokenCombinesEveryStep) {
    const std::vector<std::uint8_t> key = TestKey();
    UserSession sso = SampleSession(kNow);
    sso.Id = "INVALID";
    SignTransit(sso, key, TransitPurpose::SingleSignOn);
    const std::string token = EncodeToken(sso);

    // The whole session is compared, including the Id, which the signature does not cover. Each
    // check after this one changes a single thing: the age, the purpose, the key or the text.
    EXPECT_EQ(CheckTransitToken(token, key, TransitPurpose::SingleSignOn, kNow + 29), sso);
    EXPECT_FALSE(CheckTransitToken(token, key, TransitPurpose::SingleSignOn, kNow + 30));
    EXPECT_FALSE(CheckTransitToken(token, key, TransitPurpose::Stream, kNow));
    const std::vector<std::uint8_t> otherKey(32, 0x55);
    EXPECT_FALSE(CheckTransitToken(token, otherKey, TransitPurpose::SingleSignOn, kNow));
    // Four Base64 characters hold three bytes, so the rest is still valid Base64, but the block
    // has lost its start, where Snappy keeps the length.
    EXPECT_FALSE(CheckTransitToken(token.substr(4), key, TransitPurpose::SingleSignOn, kNow));
}

// --- Malformed input -------------------------------------------------------

TEST(SessionTokenDecode, MalformedInputIsRefusedWithoutCrashing) {
    // The entries go from the outer layer inwards: Base64, Snappy, JSON, then the members' types.
    // The two length cases claim 127 and 4294967295 bytes with almost no data behind them. The
    // last entry is 8 bytes over the limit as JSON but compresses to very little, so a limit on
    // the token's own length would not catch it.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"empty", ""},
        {"not base64", "!!!!"},
        {"base64 of text, not snappy", Base64Encode("hello world, not snappy")},
        {"snappy length larger than the data", Base64Encode("\x7f\x00"s)},
        {"snappy length claims 4 GiB", Base64Encode("\xff\xff\xff\xff\x0f\x00\x61"s)},
        {"snappy of non-JSON", SnappyBlockToken("not json")},
        {"JSON array", SnappyBlockToken("[1,2]")},
        {"JSON null", SnappyBlockToken("null")},
        {"trailing bytes", SnappyBlockToken(R"({"u":"a"} x)")},
        {"two values", SnappyBlockToken(R"({}{})")},
        {"t as text", SnappyBlockToken(R"({"t":"1700000000"})")},
        {"t fraction", SnappyBlockToken(R"({"t":1.5})")},
        {"t exponent", SnappyBlockToken(R"({"t":1e3})")},
        {"t above int64", SnappyBlockToken(R"({"t":9223372036854775808})")},
        {"i as number", SnappyBlockToken(R"({"i":5})")},
        {"u as object", SnappyBlockToken(R"({"u":{}})")},
        {"s as list", SnappyBlockToken(R"({"s":["ab"]})")},
        {"invalid UTF-8 in text", SnappyBlockToken("{\"u\":\"\xff\"}")},
        {"deep nesting", SnappyBlockToken(std::string(50000, '[') + std::string(50000, ']'))},
        {"JSON above the size limit",
         SnappyBlockToken(R"({"u":")" + std::string(kMaxTokenJsonBytes, 'a') + R"("})")},
    };
    for (const auto& [what, text] : refused) {
        EXPECT_FALSE(DecodeToken(text).has_value()) << what;
    }
}

TEST(SessionTokenDecode, MissingAndNullMembersStayEmpty) {
    EXPECT_EQ(DecodeToken(SnappyBlockToken("{}")), UserSession{});
    // A null member counts as missing, an unknown one such as "x" is ignored whatever its type,
    // and the lowest 64-bit time is accepted. Decoding checks only the form; whether the time is
    // acceptable is left to the verification.
    const std::optional<UserSession> session = DecodeToken(
        SnappyBlockToken(R"({"i":null,"t":-9223372036854775808,"x":[1],"u":"b","u":"c"})"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Id, "");
    EXPECT_EQ(session->Timestamp, INT64_MIN);
    EXPECT_EQ(session->Username, "c");  // the last of duplicate members
}

TEST(SessionTokenDecode, MutatedTokensNeverCrashNorVerify) {
    const std::vector<std::uint8_t> key = TestKey();
    UserSession session = SampleSession();
    Sign(session, key);
    const std::string token = EncodeToken(session);
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    // The fixed seed gives the same mutations on each run, so a failure can be repeated.
    std::mt19937 random(42);
    for (int round = 0; round < 3000; ++round) {
        std::string mutated = token;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // The - 1 leaves out the literal's closing zero byte. An edit may put back the
            // character that was already there, which is why an unchanged token is skipped below.
            mutated[random() % mutated.size()] = kAlphabet[random() % (sizeof kAlphabet - 1)];
        }
        if (mutated == token) continue;
        std::optional<UserSession> decoded = DecodeToken(mutated);
        if (!decoded) continue;
        // Neither the hex case nor `Id` is part of what is signed.
        decoded->Id = session.Id;
        for (char& c : decoded->Signature) c = static_cast<char>(std::tolower(c));
        // After the two adjustments above, a remaining difference lies in the bot, name, time or
        // signature, and each of these must make the verification fail.
        if (*decoded != session) {
            EXPECT_FALSE(VerifySessionSignature(*decoded, key, kNow)) << mutated;
        }
    }
}

}  // namespace
}  // namespace vcjuke
