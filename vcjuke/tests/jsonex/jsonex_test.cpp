/*
 * Pins down the JSON library in both directions: values to text through Marshal, MarshalStandard
 * and Encoder, and text to values through Unmarshal. Small records list their keys in a static
 * JsonFields function, which both directions use. The third argument of Field is the key, and an
 * optional fourth replaces it in the view form; Marshal writes the view, MarshalStandard the
 * stored form. Tables compare exact text, so key order, number format and escapes are part of the
 * contract. Decoding is checked through field values, error kinds and messages, and in places by
 * encoding the result again.
 */
#include "jsonex/jsonex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using jsonex::Embed;
using jsonex::EmbedBase;
using jsonex::Field;
using namespace std::chrono;

// Records shaped like the shared records whose views differ from their
// stored form.
struct TestUser {
    std::string Id;
    std::string Name;
    std::string Salt;
    std::string Password;
    std::string PasswordHash;
    std::uint64_t Privileges = 0;
    // Without a value this is written as null in both forms, because its key has no omitempty.
    std::optional<jsonex::Time> Created;
    // The key "-" drops a field. Given as fourth argument it does so in the view alone: salt,
    // password and hash are in the stored form but not in what Marshal writes.
    static jsonex::Fields JsonFields() {
        return {Field("Id", &TestUser::Id, "id"),
                Field("Name", &TestUser::Name, "name"),
                Field("Salt", &TestUser::Salt, "salt", "-"),
                Field("Password", &TestUser::Password, "password", "-"),
                Field("PasswordHash", &TestUser::PasswordHash, "hash", "-"),
                Field("Privileges", &TestUser::Privileges, "privileges"),
                Field("Created", &TestUser::Created, "created")};
    }
};

struct TestBot {
    std::string Id;
    std::optional<std::string> Alias;
    std::int64_t SpaceUsed = 0;
    // Points at a variable of the test and owns nothing, so that variable must outlive the
    // encoding. Null leaves the key out through omitempty.
    std::int64_t* SpacePtr = nullptr;
    float UsageMemory = 0;
    std::map<std::string, TestUser> Users;
    // SpaceUsed is the reverse of the hidden user fields: absent from the stored form and present
    // in the view, where the string option puts the number in quotes. Users has one key for both
    // forms, but its values follow the form of the record around them, so a view of a bot also
    // hides the salts of its users.
    static jsonex::Fields JsonFields() {
        return {Field("Id", &TestBot::Id, "id"),
                Field("Alias", &TestBot::Alias, "alias"),
                Field("SpaceUsed", &TestBot::SpaceUsed, "-", "spaceUsed,string"),
                Field("SpacePtr", &TestBot::SpacePtr, "spacePtr,string,omitempty"),
                Field("UsageMemory", &TestBot::UsageMemory, "usageMemory"),
                Field("Users", &TestBot::Users, "users")};
    }
};

struct TestMedia {
    std::string Path;
    std::string TempTitle;
    // For an optional, omitempty asks whether a value is present, not whether the text is empty.
    // An optional holding "" is written as "tempArtist":"", while the plain string TempTitle is
    // dropped when empty.
    std::optional<std::string> TempArtist;
    std::string Title;
    static jsonex::Fields JsonFields() {
        return {Field("Path", &TestMedia::Path, "path", "-"),
                Field("TempTitle", &TestMedia::TempTitle, "-", "tempTitle,omitempty"),
                Field("TempArtist", &TestMedia::TempArtist, "-", "tempArtist,omitempty"),
                Field("Title", &TestMedia::Title, "title")};
    }
};

struct TestPlaylist {
    std::string Name;
    int Count = 0;
    // No value means a list that was never filled and is stored as null, which differs from a
    // filled one. The view has no entries in either case; there Count alone tells the size.
    std::optional<std::vector<std::string>> Entries;
    static jsonex::Fields JsonFields() {
        return {Field("Name", &TestPlaylist::Name, "name"),
                Field("Count", &TestPlaylist::Count, "count"),
                Field("Entries", &TestPlaylist::Entries, "entries", "-")};
    }
};

// Holds the expected or the actual texts of one value; what labels it in failure messages.
struct Row {
    const char* what;
    std::string standard;
    std::string view;
};

// Encodes one value in both forms for the table below. A failed encoding is reported but does not
// end the test, so its row is still compared.
template <class T>
Row Both(const char* what, const T& v) {
    auto s = jsonex::MarshalStandard(v);
    auto x = jsonex::Marshal(v);
    EXPECT_TRUE(s.ok() && x.ok()) << what;
    return {what, s.text, x.text};
}

TEST(JsonexViews, ViewAgainstStandardEncoding) {
    TestUser user{"u1", "anna", "s4lt", "", "h4sh", 513, std::nullopt};
    TestBot bot;
    bot.Id = "b1";
    bot.SpaceUsed = 1048576;
    bot.UsageMemory = 12.5f;
    bot.Users["u1"] = user;
    std::int64_t space = 7;
    // The copy is taken before the pointer is set, so bot keeps a null SpacePtr and covers the
    // case without that key. Clearing Users makes the empty map show as {}.
    TestBot botWithPtr = bot;
    botWithPtr.Users.clear();
    botWithPtr.SpacePtr = &space;
    // A present but empty alias must be written as "", unlike the null of the alias that bot never
    // sets.
    botWithPtr.Alias = "";

    TestMedia unset{"/data/store/x.mp3", "", std::nullopt, "X"};
    TestMedia set{"/data/store/x.mp3", "", std::string(""), "X"};
    TestPlaylist never{"p", 0, std::nullopt};
    TestPlaylist filled{"p", 2, std::vector<std::string>{"a", "b"}};

    const Row rows[] = {
        {"user",
         R"({"id":"u1","name":"anna","salt":"s4lt","password":"","hash":"h4sh","privileges":513,"created":null})",
         R"({"id":"u1","name":"anna","privileges":513,"created":null})"},
        {"bot",
         R"({"id":"b1","alias":null,"usageMemory":12.5,"users":{"u1":{"id":"u1","name":"anna","salt":"s4lt","password":"","hash":"h4sh","privileges":513,"created":null}}})",
         R"({"id":"b1","alias":null,"spaceUsed":"1048576","usageMemory":12.5,"users":{"u1":{"id":"u1","name":"anna","privileges":513,"created":null}}})"},
        // ",string" does not reach through a pointer.
        {"bot with pointer", R"({"id":"b1","alias":"","spacePtr":7,"usageMemory":12.5,"users":{}})",
         R"({"id":"b1","alias":"","spaceUsed":"1048576","spacePtr":7,"usageMemory":12.5,"users":{}})"},
        {"media unset", R"({"path":"/data/store/x.mp3","title":"X"})", R"({"title":"X"})"},
        {"media set", R"({"path":"/data/store/x.mp3","title":"X"})",
         R"({"tempArtist":"","title":"X"})"},
        {"playlist never filled", R"({"name":"p","count":0,"entries":null})",
         R"({"name":"p","count":0})"},
        {"playlist", R"({"name":"p","count":2,"entries":["a","b"]})", R"({"name":"p","count":2})"},
    };
    // Results are matched to the expected rows by index, so both arrays must list the same values
    // in the same order.
    const Row got[] = {
        Both("user", user),         Both("bot", bot),       Both("bot with pointer", botWithPtr),
        Both("media unset", unset), Both("media set", set), Both("playlist never filled", never),
        Both("playlist", filled),
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(got[i].standard, rows[i].standard) << rows[i].what;
        EXPECT_EQ(got[i].view, rows[i].view) << rows[i].what;
    }
}

TEST(JsonexStrings, EscapingTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\tb", R"("a\u0009b")"},
        {"<b>&", R"("\u003cb\u003e\u0026")"},
        {"line\xE2\x80\xA8par\xE2\x80\xA9", R"("line\u2028par\u2029")"},
        {"bad\xFFz", R"("bad\ufffdz")"},
        {"trunc\xE2\x82", R"("trunc\ufffd\ufffd")"},
        {"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
        {"\"q\" \\ \n\r\x01", R"("\"q\" \\ \n\r\u0001")"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5\""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(jsonex::Marshal(in).text, want);
    }
    // ",string" on text writes the JSON string of the JSON string.
    jsonex::EncodeState s(jsonex::Mode::View);
    jsonex::EncodeValue(std::string("a\"<"), s, true);
    EXPECT_EQ(s.buf, R"("\"a\\\"\\u003c\"")");
}

TEST(JsonexNumbers, FloatFormats) {
    // Floats use the fewest digits that read back as the same float. The exponent form starts at
    // 1e6 and below 0.0001: 123456 stays plain but 1e6 becomes 1e+06, and 0.0001 stays plain but
    // 0.00001 becomes 1e-05. The exponent has at least two digits.
    const std::pair<float, const char*> floats[] = {
        {0.0f, "0"},
        {1.0f, "1"},
        {0.1f, "0.1"},
        {12.5f, "12.5"},
        {123456.0f, "123456"},
        {1e6f, "1e+06"},
        {1234567.0f, "1.234567e+06"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-05"},
        {1.5e-7f, "1.5e-07"},
        {-2.25f, "-2.25"},
        {3.4028235e38f, "3.4028235e+38"},
    };
    for (auto [f, want] : floats) EXPECT_EQ(jsonex::Marshal(f).text, want) << f;
    EXPECT_EQ(jsonex::Marshal(0.1).text, "0.1");
    EXPECT_EQ(jsonex::Marshal(1e21).text, "1e+21");
    // Widening 0.1f to double exposes the float's rounding error. A float must therefore be
    // formatted as a float, or 0.1f would come out with these digits.
    EXPECT_EQ(jsonex::Marshal(static_cast<double>(0.1f)).text, "0.10000000149011612");

    // JSON has no way to write NaN or infinity, so the encoding fails and leaves the text empty.
    auto nan = jsonex::Marshal(std::numeric_limits<double>::quiet_NaN());
    ASSERT_FALSE(nan.ok());
    EXPECT_EQ(nan.error->message, "json: unsupported value: NaN");
    EXPECT_TRUE(nan.text.empty());
    EXPECT_EQ(jsonex::Marshal(-INFINITY).error->message, "json: unsupported value: -Inf");

    // The smallest value is spelled as a subtraction because 9223372036854775808 does not fit a
    // signed 64-bit literal.
    EXPECT_EQ(jsonex::Marshal(std::int64_t{-9223372036854775807 - 1}).text, "-9223372036854775808");
    EXPECT_EQ(jsonex::Marshal(std::uint64_t{18446744073709551615u}).text, "18446744073709551615");
    // A Number keeps the text it was made from, so the trailing zero of 1.50 survives; an empty
    // one is written as 0.
    EXPECT_EQ(jsonex::Marshal(jsonex::Number("1.50")).text, "1.50");
    EXPECT_EQ(jsonex::Marshal(jsonex::Number()).text, "0");
    EXPECT_EQ(jsonex::Number("42").Int64(), 42);
    // The whole text must be an integer; the leading 4 alone is not accepted.
    EXPECT_EQ(jsonex::Number("4x").Int64(), std::nullopt);
}

TEST(JsonexTime, Rfc3339WithoutTrailingZeros) {
    const auto base = sys_days{2024y / 5 / 1} + 12h + 30min;
    struct Case {
        jsonex::Time t;
        const char* want;
    };
    // Split takes the instant in UTC and an offset in seconds, and the text shows local time:
    // 12:30 with 7200 becomes 14:30+02:00, and with -19800 it becomes 07:00-05:30. Trailing zeros
    // of the fraction are cut, so 250 ms is .25 while 1 ns needs all nine digits.
    const Case cases[] = {
        {jsonex::Time::Utc(base), R"("2024-05-01T12:30:00Z")"},
        {jsonex::Time::Utc(base + 250ms), R"("2024-05-01T12:30:00.25Z")"},
        {jsonex::Time::Utc(base + 1ns), R"("2024-05-01T12:30:00.000000001Z")"},
        {jsonex::Time::Split(base + 120ms, 7200), R"("2024-05-01T14:30:00.12+02:00")"},
        {jsonex::Time::Split(base, -(5 * 3600 + 30 * 60)), R"("2024-05-01T07:00:00-05:30")"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonex::Marshal(c.t).text, c.want);

    auto far = jsonex::Marshal(jsonex::Time{sys_days{year{10000} / 1 / 1}});
    EXPECT_FALSE(jsonex::Marshal(jsonex::Time{sys_days{year{-1} / 12 / 31}}).ok());
    // Adding 86399 seconds reaches 23:59:59 on the last day of 9999, the last whole second that
    // can still be written. The years just outside, -1 and 10000, both fail.
    EXPECT_EQ(jsonex::Marshal(jsonex::Time{sys_days{year{9999} / 12 / 31} + 86399s}).text,
              R"("9999-12-31T23:59:59Z")");
    ASSERT_FALSE(far.ok());
    EXPECT_NE(far.error->message.find("Time.MarshalJSON: year outside of range [0,9999]"),
              std::string::npos);
}

TEST(JsonexContainers, NullEmptyAndSorted) {
    // Keys are sorted by byte value, which puts the capital B before a.
    std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 0}};
    EXPECT_EQ(jsonex::Marshal(m).text, R"({"B":0,"a":1,"b":2})");
    // An unordered map has no order of its own, so its keys must be sorted while writing or the
    // text could not be relied on.
    std::unordered_map<std::string, int> um{{"z", 1}, {"y", 2}, {"x", 3}};
    EXPECT_EQ(jsonex::Marshal(um).text, R"({"x":3,"y":2,"z":1})");
    // An empty container is written as {} or [], while an optional without a value is null.
    // Clients can tell the two apart.
    EXPECT_EQ(jsonex::Marshal(std::map<std::string, int>{}).text, "{}");
    EXPECT_EQ(jsonex::Marshal(std::optional<std::map<std::string, int>>{}).text, "null");
    EXPECT_EQ(jsonex::Marshal(std::vector<int>{}).text, "[]");
    EXPECT_EQ(jsonex::Marshal(std::optional<std::vector<int>>{}).text, "null");
    // A vector of bytes is written as Base64: 68 69 21 FF gives aGkh/w==. The fixed-size array of
    // the same bytes below stays a list of numbers.
    EXPECT_EQ(jsonex::Marshal(std::vector<std::uint8_t>{'h', 'i', '!', 0xff}).text,
              R"("aGkh/w==")");
    EXPECT_EQ(jsonex::Marshal(std::array<std::uint8_t, 2>{1, 2}).text, "[1,2]");
    EXPECT_EQ(jsonex::Marshal(std::shared_ptr<int>()).text, "null");
}

// Embedding: promotion and the rules for clashing keys.
struct EmbA {
    int X = 1;
    int Y = 2;
    // An empty key makes the field untagged: it is written under the name in the first argument
    // and loses to a tagged field with the same key at the same depth.
    static jsonex::Fields JsonFields() {
        return {Field("X", &EmbA::X, ""), Field("Y", &EmbA::Y, "y")};
    }
};
struct EmbB {
    int X = 3;
    int Y = 4;
    // The second field is named "y" in lower case so that it meets the tagged y of EmbA; with the
    // name "Y" the keys would differ and both would be written.
    static jsonex::Fields JsonFields() {
        return {Field("X", &EmbB::X, ""), Field("y", &EmbB::Y, "")};
    }
};
struct Outer : EmbA {
    EmbB b;
    std::shared_ptr<EmbB> maybe;
    int Z = 5;
    // EmbedBase reaches the fields through the base class, Embed through a member. Both lift them
    // into the outer object at the same depth, which is what makes the two X fields clash.
    static jsonex::Fields JsonFields() {
        return {EmbedBase<Outer, EmbA>("EmbA"), Embed("EmbB", &Outer::b),
                Field("Z", &Outer::Z, "z")};
    }
};
// Its own X sits one level above the embedded X and therefore wins. It keeps its place in the
// list, after the y that comes from EmbB.
struct Shadowing {
    EmbB b;
    int X = 9;
    static jsonex::Fields JsonFields() {
        return {Embed("EmbB", &Shadowing::b), Field("X", &Shadowing::X, "")};
    }
};
struct NamedEmbed {
    EmbB b;
    std::shared_ptr<EmbA> a;
    static jsonex::Fields JsonFields() {
        return {Embed("EmbB", &NamedEmbed::b, "inner"), Embed("EmbA", &NamedEmbed::a)};
    }
};

TEST(JsonexEmbedding, DominanceRules) {
    // X untagged twice at one depth: hidden. y tagged in EmbA wins over the
    // untagged y of EmbB.
    EXPECT_EQ(jsonex::Marshal(Outer{}).text, R"({"y":2,"z":5})");
    // The outer field wins over the embedded one.
    EXPECT_EQ(jsonex::Marshal(Shadowing{}).text, R"({"y":4,"X":9})");
    // A key on the embedding field writes it as a member; a null embedded
    // pointer leaves its fields out.
    NamedEmbed n;
    EXPECT_EQ(jsonex::Marshal(n).text, R"({"inner":{"X":3,"y":4}})");
    // The fields of EmbB stay inside "inner", so the X and y lifted from EmbA have nothing to
    // clash with.
    n.a = std::make_shared<EmbA>();
    EXPECT_EQ(jsonex::Marshal(n).text, R"({"inner":{"X":3,"y":4},"X":1,"y":2})");
}

// Writes its own JSON through MarshalJSON. The text is handed over as it is, valid or not, and the
// word "fail" makes the method report an error instead.
struct Custom {
    std::string json;
    jsonex::MarshalResult MarshalJSON() const {
        if (json == "fail") return jsonex::MarshalResult::Fail("nope");
        return jsonex::MarshalResult::Ok(json);
    }
};

TEST(JsonexMarshalers, OutputIsCheckedAndCompacted) {
    // Spaces and line breaks between tokens go, the space inside the string stays, and angle
    // brackets are escaped as in ordinary text.
    EXPECT_EQ(jsonex::Marshal(Custom{" { \"a\" : [1, 2],\n\"b\":\"<x y>\" } "}).text,
              R"({"a":[1,2],"b":"\u003cx y\u003e"})");
    auto bad = jsonex::Marshal(Custom{"{\"a\":}"});
    ASSERT_FALSE(bad.ok());
    // Only the start of the message is compared, since a type name follows it.
    EXPECT_EQ(bad.error->message.rfind("json: error calling MarshalJSON for type ", 0), 0u);
    // A marshaler must deliver exactly one value; two valid numbers in a row are refused.
    EXPECT_FALSE(jsonex::Marshal(Custom{"1 2"}).ok());
    // One failing element fails the whole list, and the marshaler's own message stays at the end
    // of the error.
    auto failed = jsonex::Marshal(std::vector<Custom>{{"1"}, {"fail"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error->message.find(": nope"), std::string::npos);
    EXPECT_EQ(jsonex::Marshal(std::optional<Custom>{}).text, "null");
}

TEST(JsonexEncoder, OneWritePerValueAndStickyErrors) {
    std::vector<std::string> writes;
    bool failNext = false;
    // The sink returns nothing on success and an error text on failure. It refuses before
    // recording, so writes holds only what was accepted.
    jsonex::Encoder enc([&](std::string_view b) -> std::optional<std::string> {
        if (failNext) return "broken pipe";
        writes.emplace_back(b);
        return std::nullopt;
    });
    // Encode returns an error if there is one, so false means success. Each value reaches the sink
    // in one call with its newline included; two calls per value would break the count below.
    EXPECT_FALSE(enc.Encode(1));
    EXPECT_FALSE(enc.Encode(TestMedia{"p", "t", std::nullopt, "x"}));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], "1\n");
    // The encoder writes the view form: the path is missing and tempTitle is there.
    EXPECT_EQ(writes[1], "{\"tempTitle\":\"t\",\"title\":\"x\"}\n");

    // An encoding error writes nothing and is not sticky.
    EXPECT_TRUE(enc.Encode(std::nan("")));
    EXPECT_EQ(writes.size(), 2u);

    failNext = true;
    auto err = enc.Encode(2);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "broken pipe");
    failNext = false;
    // The sink would accept data again by now, yet the earlier write error is still returned. The
    // unchanged count shows that the sink was not even called.
    EXPECT_TRUE(enc.Encode(3));
    EXPECT_EQ(writes.size(), 2u);
}

}  // namespace

namespace {

// Covers the kinds of values a stored record can hold, from numbers of limited width to Base64
// bytes and an embedded pointer. It has no separate view keys, so both forms use the same ones.
struct Stored {
    std::string Name;
    std::int32_t Volume = 0;
    std::uint8_t Small = 0;
    double Ratio = 0;
    bool Enabled = false;
    std::int64_t Quoted = 0;
    std::optional<std::string> Alias;
    std::vector<std::string> Tags;
    std::map<std::string, int> Limits;
    std::vector<std::uint8_t> Secret;
    std::optional<jsonex::Time> Changed;
    // Its keys X and y appear directly in the outer object. Decoding has to create the object when
    // they arrive, because the pointer starts out null.
    std::shared_ptr<EmbA> Extra;
    static jsonex::Fields JsonFields() {
        return {Field("Name", &Stored::Name, "name"),
                Field("Volume", &Stored::Volume, "volume"),
                Field("Small", &Stored::Small, "small"),
                Field("Ratio", &Stored::Ratio, "ratio"),
                Field("Enabled", &Stored::Enabled, "enabled"),
                Field("Quoted", &Stored::Quoted, "quoted,string"),
                Field("Alias", &Stored::Alias, "alias"),
                Field("Tags", &Stored::Tags, "tags"),
                Field("Limits", &Stored::Limits, "limits"),
                Field("Secret", &Stored::Secret, "secret"),
                Field("Changed", &Stored::Changed, "changed"),
                Embed("Extra", &Stored::Extra)};
    }
};

TEST(JsonexDecode, StandardFormRoundTrips) {
    Stored in;
    // The bracket and U+2028 are written as escapes, so this name also checks that escapes are
    // turned back into the same bytes.
    in.Name = "a<b>\xE2\x80\xA8";
    in.Volume = -55;
    in.Small = 200;
    in.Ratio = 0.25;
    in.Enabled = true;
    in.Quoted = 1048576;
    in.Alias = "x";
    in.Tags = {"t1", "t2"};
    in.Limits = {{"files", 3}};
    in.Secret = {0, 1, 2, 250, 251};
    in.Changed = jsonex::Time::Split(sys_days{2024y / 2 / 29} + 23h + 250ms, 3600);
    in.Extra = std::make_shared<EmbA>(EmbA{7, 8});
    auto text = jsonex::MarshalStandard(in);
    ASSERT_TRUE(text.ok());

    Stored out;
    // Unmarshal returns an error if there is one, so false means success here and below.
    ASSERT_FALSE(jsonex::Unmarshal(text.text, out)) << text.text;
    // Comparing the two encodings covers all the fields at once, including the offset and fraction
    // of the time.
    EXPECT_EQ(jsonex::MarshalStandard(out).text, text.text);
    EXPECT_EQ(out.Changed, in.Changed);
    ASSERT_TRUE(out.Extra);
    EXPECT_EQ(out.Extra->X, 7);
}

TEST(JsonexDecode, KeysFoldCaseUnknownIgnoredMissingKept) {
    Stored s;
    // Values set beforehand tell a missing key from a null: volume is not in the input and keeps
    // 42, while "tags":null empties the list.
    s.Volume = 42;
    s.Tags = {"keep?"};
    auto err = jsonex::Unmarshal(
        R"({"NAME":"n","Enabled":true,"unknown":{"deep":[1]},"tags":null,"alias":"a"})", s);
    EXPECT_FALSE(err);
    EXPECT_EQ(s.Name, "n");
    EXPECT_TRUE(s.Enabled);
    EXPECT_EQ(s.Volume, 42);
    EXPECT_TRUE(s.Tags.empty());
    EXPECT_EQ(s.Alias, "a");
    // Decodes into the same record again, so the null has a present alias to remove.
    EXPECT_FALSE(jsonex::Unmarshal(R"({"alias":null})", s));
    EXPECT_EQ(s.Alias, std::nullopt);
}

TEST(JsonexDecode, MismatchesAreErrorsButOtherFieldsAreRead) {
    // The flag says whether decoding succeeds. The numbers sit at the edges: 2147483648 is one too
    // many for 32 bits while -2147483648 just fits, and 256 and -1 fall on either side of an
    // unsigned byte. A quoted field takes its number only in quotes, and Base64 padding may stand
    // only at the end.
    const std::pair<const char*, bool> cases[] = {
        {R"({"volume":1.5})", false},
        {R"({"volume":2147483648})", false},
        {R"({"small":256})", false},
        {R"({"small":-1})", false},
        {R"({"volume":"5"})", false},
        {R"({"enabled":1})", false},
        {R"({"quoted":5})", false},
        {R"({"quoted":"5"})", true},
        {R"({"quoted":"x"})", false},
        {R"({"secret":"AAE="})", true},
        {R"({"secret":"AA=E"})", false},
        {R"({"changed":"2024-13-01T00:00:00Z"})", false},
        {R"({"changed":"2024-01-01T00:00:00.5-02:30"})", true},
        {R"({"limits":[]})", false},
        {R"({"volume":-2147483648})", true},
    };
    for (const auto& [json, ok] : cases) {
        Stored s;
        EXPECT_EQ(!jsonex::Unmarshal(json, s), ok) << json;
    }
    Stored s;
    // The wrong value comes first on purpose: a type mismatch is remembered while the later keys
    // are still read. After such an error the record is partly filled.
    auto err = jsonex::Unmarshal(R"({"volume":"x","name":"still read"})", s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, jsonex::Error::Kind::Type);
    EXPECT_EQ(s.Name, "still read");

    Stored q;
    ASSERT_FALSE(
        jsonex::Unmarshal(R"({"quoted":"-12","changed":"2024-01-01T00:00:00.5-02:30"})", q));
    EXPECT_EQ(q.Quoted, -12);
    // The offset is kept rather than turned into UTC, so the time is written exactly as it was
    // read.
    EXPECT_EQ(jsonex::Marshal(*q.Changed).text, R"("2024-01-01T00:00:00.5-02:30")");
}

// Clients read these texts in 406 replies: JSON words and the key, never a
// C++ type name.
TEST(JsonexDecode, MismatchMessagesNameJsonTypesAndTheKey) {
    // A wrong list element is reported under the key of its list, as with [1] for tags. When the
    // top-level value itself is wrong there is no key to name, so the message ends early.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"name":5})", "cannot decode number into text for key name"},
        {R"({"volume":"5"})", "cannot decode text into integer for key volume"},
        {R"({"volume":1.5})", "cannot decode number into integer for key volume"},
        {R"({"ratio":true})", "cannot decode boolean into number for key ratio"},
        {R"({"enabled":1})", "cannot decode number into boolean for key enabled"},
        {R"({"tags":"a"})", "cannot decode text into list for key tags"},
        {R"({"tags":[1]})", "cannot decode number into text for key tags"},
        {R"({"limits":[]})", "cannot decode list into object for key limits"},
        {R"({"quoted":5})", "cannot decode number into integer in quotes for key quoted"},
        {R"({"quoted":"x"})", "cannot decode quoted text into integer for key quoted"},
        {R"({"secret":"AA=E"})", "cannot decode text as Base64 for key secret"},
        {R"({"alias":{}})", "cannot decode object into text for key alias"},
        {R"([1])", "cannot decode list into object"},
    };
    for (const auto& [json, message] : cases) {
        Stored s;
        auto err = jsonex::Unmarshal(json, s);
        ASSERT_TRUE(err) << json;
        EXPECT_EQ(err->message, message) << json;
    }
}

TEST(JsonexDecode, OneValueOnly) {
    Stored s;
    // Empty and blank input, a second value, a cut-off object and trailing text all count as
    // syntax errors, even where the first value is complete by itself.
    for (const char* bad : {"", "   ", "{} {}", "{\"name\":", "[1]x"}) {
        auto err = jsonex::Unmarshal(bad, s);
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err->kind, jsonex::Error::Kind::Syntax);
    }
    EXPECT_TRUE(jsonex::Unmarshal("[1]", s));  // not an object
    std::vector<int> list;
    EXPECT_FALSE(jsonex::Unmarshal(" [1, 2] ", list));
    EXPECT_EQ(list, (std::vector<int>{1, 2}));
}

// Text that is not well-formed UTF-8 reads with U+FFFD for every bad byte,
// in values and in keys; outside strings a bad byte stays a syntax error.
TEST(JsonexDecode, InvalidUtf8ReadsAsReplacementCharacters) {
    // C0 AF is an overlong form and F4 90 80 80 lies above U+10FFFF, so they give two and four
    // replacements. Valid sequences of two, three and four bytes are kept.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"name\":\"bad\xFFz\"}", "bad\uFFFDz"},
        {"{\"name\":\"trunc\xE2\x82\"}", "trunc\uFFFD\uFFFD"},
        {"{\"name\":\"surrogate\xED\xA0\x80\"}", "surrogate\uFFFD\uFFFD\uFFFD"},
        {"{\"name\":\"\xC0\xAF overlong, \xF4\x90\x80\x80 too high\"}",
         "\uFFFD\uFFFD overlong, \uFFFD\uFFFD\uFFFD\uFFFD too high"},
        {"{\"name\":\"kept: \xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xB5\"}",
         "kept: \u00E4\u20AC\U0001F3B5"},
    };
    for (const auto& [json, name] : cases) {
        Stored s;
        ASSERT_FALSE(jsonex::Unmarshal(json, s)) << json;
        EXPECT_EQ(s.Name, name) << json;
    }
    Stored s;
    ASSERT_FALSE(jsonex::Unmarshal("{\"tags\":[\"\x80\"],\"alias\":\"a\xFE\"}", s));
    EXPECT_EQ(s.Tags, std::vector<std::string>{"\uFFFD"});
    EXPECT_EQ(s.Alias, "a\uFFFD");
    // A key with a bad byte matches no field but spoils nothing.
    ASSERT_FALSE(jsonex::Unmarshal("{\"na\xFFme\":\"x\",\"volume\":3}", s));
    EXPECT_EQ(s.Volume, 3);

    // The stray byte follows a complete object, outside any string, so it is not replaced.
    auto err = jsonex::Unmarshal("{\"name\":\"x\"}\xFF", s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "invalid JSON input");
}

}  // namespace

namespace {

// A type that contains itself through a list and a pointer.
struct TreeNode {
    std::string Name;
    std::vector<TreeNode> Children;
    std::shared_ptr<TreeNode> Next;
    // With omitempty a leaf writes nothing but its name, as in {"name":"a"}; an empty list and a
    // null pointer leave no key behind.
    static jsonex::Fields JsonFields() {
        return {Field("Name", &TreeNode::Name, "name"),
                Field("Children", &TreeNode::Children, "children,omitempty"),
                Field("Next", &TreeNode::Next, "next,omitempty")};
    }
};

TEST(JsonexRecursive, SelfContainingTypes) {
    TreeNode root{"root", {TreeNode{"a", {}, nullptr}, TreeNode{"b", {}, nullptr}}, nullptr};
    root.Next = std::make_shared<TreeNode>(TreeNode{"n", {}, nullptr});
    const std::string want =
        R"({"name":"root","children":[{"name":"a"},{"name":"b"}],"next":{"name":"n"}})";
    EXPECT_EQ(jsonex::Marshal(root).text, want);
    TreeNode back;
    ASSERT_FALSE(jsonex::Unmarshal(want, back));
    EXPECT_EQ(jsonex::Marshal(back).text, want);
}

}  // namespace

namespace {

// Plain clock times have no place for an offset, so they are written in UTC with a Z.
struct StoredTimes {
    std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> Seen;
    std::chrono::sys_seconds Made{};
    jsonex::EmptyObject Lock;
    static jsonex::Fields JsonFields() {
        return {Field("Seen", &StoredTimes::Seen, "seen"),
                Field("Made", &StoredTimes::Made, "made"),
                Field("Lock", &StoredTimes::Lock, "Lock")};
    }
};

TEST(JsonexStoredForms, ClockTimesAndEmptyObjects) {
    using namespace std::chrono;
    StoredTimes t;
    t.Seen = sys_days{2024y / 5 / 1} + 12h + 250ms;
    t.Made = sys_days{1970y / 1 / 2};
    const std::string want =
        R"({"seen":"2024-05-01T12:00:00.25Z","made":"1970-01-02T00:00:00Z","Lock":{}})";
    EXPECT_EQ(jsonex::MarshalStandard(t).text, want);

    StoredTimes back;
    // 14:00 at +02:00 is the same instant as 12:00Z, so Seen must equal the first record although
    // the texts differ. The member inside Lock is accepted and ignored.
    ASSERT_FALSE(jsonex::Unmarshal(
        R"({"seen":"2024-05-01T14:00:00.25+02:00","made":"1970-01-02T00:00:00Z","Lock":{"x":1}})",
        back));
    EXPECT_EQ(back.Seen, t.Seen);
    EXPECT_EQ(back.Made, t.Made);
    EXPECT_TRUE(jsonex::Unmarshal(R"({"made":"yesterday"})", back));
    EXPECT_TRUE(jsonex::Unmarshal(R"({"seen":5})", back));

    // Valid RFC 3339 times that nanoseconds since the epoch cannot hold are
    // refused instead of overflowing into another time.
    for (const char* json :
         {R"({"made":"0731-01-02T00:00:00Z"})", R"({"seen":"2300-01-01T00:00:00Z"})"}) {
        const auto err = jsonex::Unmarshal(json, back);
        ASSERT_TRUE(err) << json;
        EXPECT_NE(err->message.find("outside the years"), std::string::npos) << err->message;
    }
    // Signed 64-bit nanoseconds since 1970 run from 1677 to April 2262, so the first day of 2262
    // still fits. Made counts whole seconds but is held to the same range, as the refused year 731
    // shows.
    ASSERT_FALSE(jsonex::Unmarshal(R"({"made":"2262-01-01T00:00:00Z"})", back));
    EXPECT_NE(jsonex::MarshalStandard(back).text.find(R"("made":"2262-01-01T00:00:00Z")"),
              std::string::npos);
}

}  // namespace
