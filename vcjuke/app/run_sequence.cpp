#include "app/run_sequence.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "api/serve_http.h"
#include "api/update_route.h"
#include "app/self_update.h"
#include "app/shutdown.h"
#include "chat/chat_interpreter.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "instance/bot.h"
#include "library/radio_directory.h"
#include "library/search_plugins.h"
#include "playback/ffmpeg_status.h"
#include "playback/multicast_listener.h"
#include "store/global_db.h"
#include "util/crypto_util.h"

extern char** environ;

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

// Runs `program` with one argument; returns its exit status and its
// standard output and error together, or an error text when it cannot run.
std::optional<std::string> runCaptured(const std::string& program, const char* arg,
                                       std::string* output, int* status) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(arg), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return "fork/exec " + program + ": " + std::strerror(rc);
    }
    // A downloader that never answers must not hold up the run sequence (and
    // with it the web server): it gets a fixed time, then it is killed.
    const auto deadline = std::chrono::steady_clock::now() + kDownloaderCheckTimeout;
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output->append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    *status = wstatus;
    if (timed_out)
        return "no answer within " + std::to_string(kDownloaderCheckTimeout.count()) + " s";
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return std::nullopt;
    if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
    return "signal: " + std::string(strsignal(WTERMSIG(wstatus)));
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
    int status = 0;
    if (auto error = runCaptured(path, "--version", &output, &status)) {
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

    // 1. Stored bots.
    std::vector<BotEntry> rows;
    if (auto error = Global().DB->ReadBots(&rows)) {
        Print("Could not get bots from database");
        // No bot runs, but the process must still end cleanly on a signal.
        std::thread(SignalWatcher).detach();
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
    SetUpdateRunner([] { update::UpdateExclusively(); });
    std::thread(ServeHTTP).detach();
    std::thread(UpdateRadio).detach();
    if (Config().EnableMulticastMetadata) std::thread(RunMulticastListener).detach();
    std::thread(update::UpdateTicker).detach();
    std::thread(SignalWatcher).detach();
}

}  // namespace vcjuke
