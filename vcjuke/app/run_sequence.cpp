#include "app/run_sequence.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "api/serve_http.h"
#include "api/update_route.h"
#include "app/self_update.h"
#include "app/shutdown.h"
#include "chat/chat_interpreter.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "decoder/worker_host.h"
#include "instance/bot.h"
#include "library/radio_directory.h"
#include "library/search_plugins.h"
#include "playback/ffmpeg_status.h"
#include "instance/multicast_listener.h"
#include "store/global_db.h"
#include "util/child_process.h"
#include "util/crypto_util.h"
#include "util/guarded_thread.h"

namespace vcjuke {

namespace {

constexpr std::chrono::seconds kDownloaderCheckTimeout{20};

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A bot that cannot be made usable (a folder, its database or a client
// directory) leaves the process state unknown: the program ends.
void initOrEnd(Bot& bot) {
    if (!bot.Init(false).ok()) ExitProcess(1);
    // The login asks for it.
    Print("Bot id: " + bot.Id);
}

void loadStoredBot(const BotEntry& row, size_t index) {
    auto bot = std::make_shared<Bot>();
    auto decode_error = jsonex::Unmarshal(row.Config, *bot);

    if (!decode_error && bot->Deleted != 0) {
        LogLine("Cleaning up / removing bot", bot->Id);
        // The row's key decides which bot goes; a document naming another
        // identifier must not remove that bot's files.
        if (bot->Id != row.Id) {
            bot->Log(LOG_WARN, "REMOVE: Could not delete hw3-configuration.",
                     "identifier does not match its row");
            return;
        }
        if (!bot->Remove()) return;
        if (auto error = Global().DB->DeleteBot(row.Id))
            LogLine("Could not completely remove bot", *error);
        return;
    }
    if (decode_error) {
        Print("Could not parse bot configuration", decode_error->message);
        return;
    }
    if (!bot->IsSafeId()) {
        Print("Could not parse bot configuration", "invalid bot identifier " + bot->Id);
        return;
    }
    bot->Log(LOG_INFO, "Initializing bot://", bot->Id);
    Global().AddBot(bot->Id, bot, bot->Alias ? &*bot->Alias : nullptr);

    // An older installation kept its media in data/files: it becomes the first
    // bot's store.
    const std::string& base = BasePath();
    if (index == 0 && isDirectory(base + "/data/files") && !exists(bot->StoreDir())) {
        Print("Migrating files automatically...");
        std::rename((base + "/data/files").c_str(), bot->StoreDir().c_str());
    }
    // A listed bot whose database is empty has lost its users, files and
    // instances; it starts afresh, but never without a word.
    std::error_code size_error;
    if (std::filesystem::file_size(bot->DatabasePath(), size_error) == 0 && !size_error) {
        LogLine("Error: the database of bot", bot->Id,
                "is empty, its accounts are lost:", bot->DatabasePath());
    }
    initOrEnd(*bot);
}

void createFirstBot() {
    const std::string dashes(79, '-');
    const std::string& password = Config().DefaultAdminPassword;
    Print(dashes);
    Print("Generating new bot instance with account 'admin' and password '" + password + "'");
    Print("PLEASE MAKE SURE TO CHANGE THE PASSWORD DIRECTLY AFTER YOUR FIRST LOGIN!!!");
    Print(dashes);

    auto bot = std::make_shared<Bot>();
    bot->Id = NewUuid();
    Global().AddBot(bot->Id, bot);
    bot->StoreConfig();
    initOrEnd(*bot);
    bot->AddFirstAdministrator(password);
}

// Runs the downloader with "--version"; its standard output and error
// together, or the error text of a run that failed.
std::optional<std::string> runVersionQuery(const std::string& program, std::string* output) {
    ChildProcessOptions options;
    options.program = program;
    options.args = {"--version"};
    // A downloader that never answers must not hold up the run sequence (and
    // with it the web server): it gets a fixed time, then it is killed.
    CapturedRun run = RunCaptured(options, kDownloaderCheckTimeout);
    if (!run.exit) return "fork/exec " + run.start_error;
    *output = std::move(run.output);
    if (run.timed_out)
        return "no answer within " + std::to_string(kDownloaderCheckTimeout.count()) + " s";
    if (run.exit->Success()) return std::nullopt;
    if (run.exit->exited) return "exit status " + std::to_string(run.exit->code);
    return "signal: " + std::string(strsignal(run.exit->signal));
}

}  // namespace

bool DownloaderVersionCompatible(const std::string& output, bool* unknown) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = output.find('.', start);
        parts.push_back(output.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    *unknown = parts.size() < 3;
    if (*unknown) return false;
    const std::string& first = parts[0];
    // A decimal integer with an optional sign and nothing around it.
    size_t i = (!first.empty() && (first[0] == '+' || first[0] == '-')) ? 1 : 0;
    if (i == first.size() || first.size() > 18) return false;
    for (size_t j = i; j < first.size(); ++j)
        if (first[j] < '0' || first[j] > '9') return false;
    return std::stoll(first) >= 2015;
}

void FinerSanityChecks() {
    Global().YoutubeDLAvailable = false;
    const std::string path = Config().YoutubeDLPath;
    if (path.empty()) return;
    LogLine("youtube-dl", "checking...");
    std::string output;
    if (auto error = runVersionQuery(path, &output)) {
        LogLine(*error, "youtube-dl", "not found");
        return;
    }
    bool unknown = false;
    if (DownloaderVersionCompatible(output, &unknown)) {
        Global().YoutubeDLAvailable = true;
        LogLine("youtube-dl", "version compatible, support enabled");
    } else if (unknown) {
        LogLine("youtube-dl", "unknown version found");
    } else {
        LogLine("youtube-dl", "incompatible version, please update");
    }
}

void RunSequence() {
    // Chat commands reach the interpreter from the first instance on.
    SetChatCommandHandler(&HandleChatCommand);
    // Sources are decoded in workers of the decoder host: started before the
    // first instance may play (a failure is logged; the first source tries
    // again).
    decoder::StartWorkerHost();

    // 1. Stored bots.
    std::vector<BotEntry> rows;
    if (auto error = Global().DB->ReadBots(&rows)) {
        Print("Could not get bots from database");
        // No bot runs, but the process must still end cleanly on a signal.
        GuardedThread("Signal watcher", SignalWatcher).detach();
        return;
    }

    // 2. Load them.
    for (size_t i = 0; i < rows.size(); ++i) loadStoredBot(rows[i], i);

    // 3. First start.
    if (rows.empty()) createFirstBot();

    // 4. Libraries, downloader, plug-ins.
    ReportFFmpegLibraries();
    FinerSanityChecks();
    LoadPlugins();

    // 5. Long-running threads.
    SetUpdateRunner([] {
        const update::UpdateOutcome outcome = update::UpdateExclusively();
        return UpdateRunResult{outcome.installed, outcome.error};
    });
    GuardedThread("HTTP server", ServeHTTP).detach();
    GuardedThread("Radio update", UpdateRadio).detach();
    if (Config().EnableMulticastMetadata)
        GuardedThread("Multicast listener", RunMulticastListener).detach();
    GuardedThread("Update ticker", update::UpdateTicker).detach();
    GuardedThread("Signal watcher", SignalWatcher).detach();
}

}  // namespace vcjuke
