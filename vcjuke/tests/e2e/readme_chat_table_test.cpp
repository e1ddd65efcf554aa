// The README's table of chat commands against the interpreter: every form a
// row lists is carried out for a sender who holds what the row's "needs"
// names and refused to every sender who lacks it, and every command the
// interpreter knows has a row. A refusal is what the interpreter logs for it:
// "Command ignored, user unknown." in the bot's log for an unknown sender,
// "NOTFOUND/NOPRIV" in the instance's log for a known one.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "chat/chat_interpreter.h"
#include "instance/bot_fixture.h"
#include "model/chat_command.h"
#include "model/user.h"
#include "util/whole_file.h"

namespace vcjuke::testing {
namespace {

std::string sourceFile(const std::string& relative) {
    auto text = ReadWholeFile(std::string(VCJUKE_SOURCE_DIR) + "/" + relative, 1 << 22);
    EXPECT_TRUE(text) << relative;
    return text.value_or("");
}

struct Row {
    std::vector<std::string> forms;  // "!queue <text>"
    std::string needs;
};

// The rows of the table under "### Chat commands".
std::vector<Row> readmeRows() {
    const std::string readme = sourceFile("README.md");
    const size_t section = readme.find("\n### Chat commands\n");
    if (section == std::string::npos) return {};
    std::vector<Row> rows;
    size_t pos = section;
    bool in_table = false;
    while (pos < readme.size()) {
        size_t end = readme.find('\n', pos + 1);
        if (end == std::string::npos) end = readme.size();
        const std::string line = readme.substr(pos + 1, end - pos - 1);
        pos = end;
        if (line.rfind('|', 0) != 0) {
            if (in_table) break;
            continue;
        }
        in_table = true;
        std::vector<std::string> cells;
        for (size_t start = 1, bar; (bar = line.find('|', start)) != std::string::npos;
             start = bar + 1) {
            std::string cell = line.substr(start, bar - start);
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        if (cells.size() != 3 || cells[0].rfind('`', 0) != 0) continue;  // header, rule
        Row row{{}, cells[2]};
        re2::StringPiece input(cells[0]);
        std::string form;
        while (RE2::FindAndConsume(&input, "`(![^`]*)`", &form)) row.forms.push_back(form);
        rows.push_back(row);
    }
    return rows;
}

// Sample values of the placeholders; every one is a value the command takes
// (an ftp address is refused as "Invalid URL." and so starts nothing).
const std::map<std::string, std::vector<std::string>> kSamples = {
    {"<text>", {"tone"}},
    {"<name>", {"newcomer"}},
    {"<password>", {"open sesame"}},
    {"<url>", {"ftp://example.invalid/a"}},
    {"<level>", {"40", "up", "down", "dn"}},
    {"<language>", {"de"}},
    {"<playlist>", {"Evening"}},
};

// The messages a form stands for.
std::vector<std::string> messagesOf(const std::string& form) {
    const size_t open = form.find('<');
    if (open == std::string::npos) return {form};
    const size_t close = form.find('>', open);
    const std::string name = form.substr(open, close - open + 1);
    auto samples = kSamples.find(name);
    if (samples == kSamples.end()) {
        ADD_FAILURE() << "no sample value for " << name << " in " << form;
        return {};
    }
    std::vector<std::string> messages;
    for (const std::string& value : samples->second)
        for (const std::string& rest : messagesOf(form.substr(close + 1)))
            messages.push_back(form.substr(0, open) + value + rest);
    return messages;
}

// Runs the interpreter without a client: what it would hand to the plug-in
// or to a thread of its own is dropped, and nothing plays.
struct NoEffects : ChatEffects {
    void Reply(const std::string&, uint64_t) override {}
    bool Play(const std::shared_ptr<MediaInfo>&, const User*) override { return false; }
    bool AddToQueue(const std::string&) override { return true; }
    bool PrependToQueue(const std::string&) override { return true; }
    void PlayNext() override {}
    void PlayPrevious() override {}
    void Stop() override {}
    bool PlaylistPlayById(const std::shared_ptr<Playlist>&, int64_t, const User*) override {
        return false;
    }
    void ClientSubscribe(uint64_t, bool) override {}
    void ChannelSubscribe(uint64_t, bool) override {}
    void ClientUpdateConfig() override {}
    bool UpdateVolume() override { return true; }
    bool AccountAction() override { return true; }
    void Detach(std::function<void()>) override {}
};

constexpr uint64_t kGroup = 77;
constexpr const char* kSpeechUrl = "http://127.0.0.1:9/speak?l=__LOCALE&q=__TEXT";

class ReadmeChatTable : public BotFixture {
protected:
    void SetUp() override {
        BotFixture::SetUp();
        bot_ = std::make_shared<Bot>();
        bot_->Id = NewUuid();
        ASSERT_TRUE(bot_->Init(true).ok());
        bot_->LoadUsers();
        User grouped;
        grouped.Name = "grouped";
        grouped.Privileges = kAllPrivileges;
        grouped.HWGroupId = kGroup;
        ASSERT_TRUE(bot_->AddUser(grouped, User{}));
        instance_ = std::make_shared<BotInstance>();
        instance_->OwnerBot = bot_;
        instance_->BotId = bot_->Id;
        instance_->Id = NewUuid();
        instance_->Volume = 50;
        instance_->TTSDefaultLocale = "en";
        instance_->StartLogs();
    }
    void TearDown() override {
        instance_.reset();
        bot_.reset();
        BotFixture::TearDown();
    }

    // The unique identity of a user who holds exactly `privileges`.
    std::string holderOf(int64_t privileges) {
        auto& uid = holders_[privileges];
        if (uid.empty()) {
            User u;
            u.Name = "holder" + std::to_string(holders_.size());
            u.Privileges = privileges;
            u.HWUid = "uid-" + NewUuid();
            EXPECT_TRUE(bot_->AddUser(u, User{}));
            uid = *u.HWUid;
        }
        return uid;
    }

    // Sends `message` as a private chat message to the instance, which has a
    // speech service URL only when `speech_url`; true when the interpreter
    // refused it. Each message carries a nick of its own, which its log
    // lines name.
    bool refused(const std::string& message, const std::string& uid,
                 std::vector<uint64_t> groups = {}, bool speech_url = false) {
        instance_->TTSExternalURL = speech_url ? kSpeechUrl : "";
        ChatCommand cmd;
        cmd.Type = 1;
        cmd.Mode = 1;
        cmd.ID = 17;
        cmd.UID = uid;
        cmd.Nick = "sender" + std::to_string(++sent_);
        cmd.Message = message;
        cmd.Channel = 42;
        cmd.Groups = std::move(groups);
        InterpretChatCommand(*bot_, *instance_, cmd, std::make_shared<NoEffects>());
        auto logged = [&](const std::vector<LogEntry>& ring, const std::string& who,
                          const std::string& ending) {
            for (const LogEntry& e : ring) {
                const std::string& m = e.Message.value_or("");
                if (m.find(who) != std::string::npos && m.size() >= ending.size() &&
                    m.compare(m.size() - ending.size(), ending.size(), ending) == 0)
                    return true;
            }
            return false;
        };
        return logged(instance_->GetRLog(), "@ " + cmd.Nick + "]", "/ NOTFOUND/NOPRIV") ||
               logged(bot_->GetRLog(), "[" + cmd.Nick + "]", "Command ignored, user unknown.");
    }

    // Checks one message against the row's needs.
    void check(const std::string& message, const std::string& needs) {
        SCOPED_TRACE(message + "  (needs: " + needs + ")");
        const std::string stranger = "uid-" + NewUuid();
        if (needs == "anyone" || needs == "no account yet") {
            EXPECT_FALSE(refused(message, stranger));
            return;
        }
        EXPECT_TRUE(refused(message, stranger)) << "an unknown sender";
        if (needs == "an account") {
            EXPECT_FALSE(refused(message, holderOf(0)));
            EXPECT_FALSE(refused(message, stranger, {kGroup})) << "a sender found by group";
            return;
        }
        if (needs == "an account found by its unique id") {
            EXPECT_FALSE(refused(message, holderOf(0)));
            EXPECT_TRUE(refused(message, stranger, {kGroup})) << "a sender found by group";
            return;
        }

        std::string privileges = needs;
        const std::string speech = ", and a speech service URL";
        const bool needs_speech =
            privileges.size() > speech.size() &&
            privileges.compare(privileges.size() - speech.size(), speech.size(), speech) == 0;
        if (needs_speech) privileges.resize(privileges.size() - speech.size());
        // "A or B", "A and B": alternatives, each a set of privileges.
        std::vector<std::vector<int64_t>> alternatives;
        for (const std::string& alternative : split(privileges, " or ")) {
            alternatives.emplace_back();
            for (const std::string& label : split(alternative, " and ")) {
                int64_t bit = 0;
                for (const PrivilegeInfo& p : PrivilegeTable())
                    if (label == p.label) bit = p.bit;
                if (bit == 0) return ADD_FAILURE() << "no privilege is called \"" << label << "\"";
                alternatives.back().push_back(bit);
            }
        }
        for (const auto& alternative : alternatives) {
            int64_t mask = 0;
            for (int64_t bit : alternative) mask |= bit;
            EXPECT_FALSE(refused(message, holderOf(mask), {}, needs_speech))
                << "a holder of mask " << mask;
        }
        // Every other right, but one of each alternative missing.
        std::vector<size_t> choice(alternatives.size(), 0);
        for (;;) {
            int64_t mask = kAllPrivileges;
            for (size_t i = 0; i < alternatives.size(); ++i) mask &= ~alternatives[i][choice[i]];
            EXPECT_TRUE(refused(message, holderOf(mask), {}, true)) << "a holder of mask " << mask;
            size_t i = 0;
            while (i < choice.size() && ++choice[i] == alternatives[i].size()) choice[i++] = 0;
            if (i == choice.size()) break;
        }
        if (needs_speech) {
            EXPECT_TRUE(refused(message, holderOf(kAllPrivileges)))
                << "without a speech service URL";
        }
    }

    static std::vector<std::string> split(const std::string& text, const std::string& by) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t at; (at = text.find(by, start)) != std::string::npos; start = at + by.size())
            parts.push_back(text.substr(start, at - start));
        parts.push_back(text.substr(start));
        return parts;
    }

    std::shared_ptr<Bot> bot_;
    std::shared_ptr<BotInstance> instance_;
    std::map<int64_t, std::string> holders_;
    int sent_ = 0;
};

TEST_F(ReadmeChatTable, EveryFormRunsForWhatItNeedsAndOnlyForThat) {
    const std::vector<Row> rows = readmeRows();
    ASSERT_FALSE(rows.empty()) << "no table under \"### Chat commands\" in README.md";
    for (const Row& row : rows) {
        EXPECT_FALSE(row.forms.empty()) << "a row without a command: " << row.needs;
        for (const std::string& form : row.forms)
            for (const std::string& message : messagesOf(form)) check(message, row.needs);
    }
}

// The interpreter's commands: its patterns (chat_patterns.h) and the
// messages it compares whole (chat_interpreter.cpp). Each must be met by a
// message of the README's table.
TEST_F(ReadmeChatTable, EveryCommandOfTheInterpreterHasARow) {
    std::vector<std::string> messages;
    for (const Row& row : readmeRows())
        for (const std::string& form : row.forms)
            for (const std::string& message : messagesOf(form)) messages.push_back(message);
    ASSERT_FALSE(messages.empty());

    const std::string patterns = sourceFile("vcjuke/chat/chat_patterns.h");
    re2::StringPiece input(patterns);
    std::string name, escaped;
    int found = 0;
    while (RE2::FindAndConsume(&input, R"re(ChatPattern (\w+)\{"((?:[^"\\]|\\.)*)"\})re", &name,
                               &escaped)) {
        ++found;
        std::string pattern;
        for (size_t i = 0; i < escaped.size(); ++i)
            pattern += escaped[i] == '\\' && i + 1 < escaped.size() ? escaped[++i] : escaped[i];
        RE2 re(pattern, RE2::Latin1);
        ASSERT_TRUE(re.ok()) << name << ": " << pattern;
        bool met = false;
        for (const std::string& m : messages) met = met || RE2::FullMatch(m, re);
        EXPECT_TRUE(met) << "no row of the README's table is a \"" << name << "\" command ("
                         << pattern << ")";
    }
    EXPECT_GE(found, 10) << "the patterns of chat_patterns.h were not found";

    const std::set<std::string> listed(messages.begin(), messages.end());
    const std::string interpreter = sourceFile("vcjuke/chat/chat_interpreter.cpp");
    input = re2::StringPiece(interpreter);
    std::string whole;
    found = 0;
    while (RE2::FindAndConsume(&input, R"re(m == "(![^"]*)")re", &whole)) {
        ++found;
        EXPECT_TRUE(listed.count(whole)) << "the README's table lacks " << whole;
    }
    EXPECT_GE(found, 5) << "the whole-message commands of chat_interpreter.cpp were not found";
}

}  // namespace
}  // namespace vcjuke::testing
