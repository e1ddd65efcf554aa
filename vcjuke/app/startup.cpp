#include "app/startup.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "api/admin_routes.h"
#include "app/install_check.h"
#include "app/profiler.h"
#include "app/restart.h"
#include "app/run_sequence.h"
#include "app/self_update.h"
#include "app/shutdown.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "playback/ffmpeg_status.h"
#include "store/global_db.h"
#include "util/crypto_util.h"
#include "util/directory.h"
#include "util/encodings.h"
#include "util/fatal_error.h"
#include "util/file_lock.h"
#include "util/guarded_thread.h"
#include "util/open_file_limit.h"
#include "util/private_path.h"

namespace vcjuke {

namespace {

struct FlagSpec {
    const char* name;
    const char* description;
    bool CommandLineFlags::*target;
};

// Sorted by name, the order of the usage text.
const FlagSpec kFlags[] = {
    {"RunningAsRootIsEvilAndIKnowThat", "override root-user check", &CommandLineFlags::allow_root},
    {"delay", "delay startup", &CommandLineFlags::delay},
    {"gentoken", "generate new auth-token", &CommandLineFlags::gentoken},
    {"update", "check for updates", &CommandLineFlags::update},
};

// A dependency failed beyond recovery (see util/fatal_error.h).
[[noreturn]] void endOnFatalError(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    ExitProcess(1);
}

// Takes the lock of the base directory; null, with the reason printed, when
// another process holds it or it cannot be taken.
std::unique_ptr<FileLock> LockBaseDirectory(const std::string& base) {
    const std::string path = base + "/data/vcjuke.lock";
    FileLock::Attempt attempt = FileLock::TryLock(path);
    if (attempt.lock) return std::move(attempt.lock);
    if (attempt.busy) {
        const std::string holder =
            attempt.holder.empty() ? "" : " (process " + attempt.holder + ")";
        Print("Error: another vcjuke" + holder + " is running on the base directory " + base +
              "; it holds " + path + ". Stop it first; nothing was changed.");
    } else {
        Print("Error: Could not lock the base directory " + base + "; " + attempt.error);
    }
    return nullptr;
}

// Removes what data/tmp holds: uploads and downloads in flight when the
// last process was killed, which nothing would ever finish or count. Runs
// under the base directory's lock, so no other process is writing there.
void RemoveLeftoverTransfers(const std::string& base) {
    namespace fs = std::filesystem;
    const fs::path dir = base + "/data/tmp";
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        leftovers.push_back(it->path());
    for (const fs::path& path : leftovers) {
        std::error_code removed;
        fs::remove_all(path, removed);
        if (removed) Print("Could not remove " + path.string() + "; " + removed.message());
    }
}

}  // namespace

FlagParse ParseFlags(const std::vector<std::string>& args, CommandLineFlags* flags,
                     std::string* error) {
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            *error = "bad flag syntax: " + arg;
            return FlagParse::kError;
        }
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const FlagSpec* spec = nullptr;
        for (const FlagSpec& f : kFlags)
            if (name == f.name) spec = &f;
        if (!spec) {
            if (name == "h" || name == "help") return FlagParse::kHelp;
            *error = "flag provided but not defined: -" + name;
            return FlagParse::kError;
        }
        bool on = true;
        if (value) {
            if (*value == "1" || *value == "t" || *value == "T" || *value == "true" ||
                *value == "TRUE" || *value == "True") {
                on = true;
            } else if (*value == "0" || *value == "f" || *value == "F" || *value == "false" ||
                       *value == "FALSE" || *value == "False") {
                on = false;
            } else {
                *error = "invalid boolean value \"" + *value + "\" for -" + name;
                return FlagParse::kError;
            }
        }
        flags->*(spec->target) = on;
    }
    return FlagParse::kOk;
}

std::string UsageText(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const FlagSpec& f : kFlags)
        out += std::string("  -") + f.name + "\n    \t" + f.description + "\n";
    return out;
}

std::string BaseDirectoryOf(const std::string& argv0) {
    namespace fs = std::filesystem;
    std::string dir = ".";
    if (auto slash = argv0.rfind('/'); slash != std::string::npos)
        dir = slash == 0 ? "/" : argv0.substr(0, slash);
    fs::path p(dir);
    if (p.is_relative()) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return {};
        p = fs::path(cwd) / p;
    }
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

int RunMain(int argc, char** argv) {
    // A peer that goes away must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    SetFatalErrorHandler(&endOnFatalError);
    // Web clients need descriptors; a failure leaves the limit as it was.
    (void)RaiseOpenFileLimit();

    GlobalState& global = Global();
    const std::string argv0 = argc > 0 ? argv[0] : "vcjuke";

    // 1. Base directory and empty state.
    global.Path = BaseDirectoryOf(argv0);
    RememberProgramPath(argv0);
    SetProcessRestart(Restart, RestartBlocker);
    if (global.Path.empty()) Print("Could not get path.");
    global.Screen = 0;
    global.Port = 8556;
    global.ClearBots();
    MutableConfig().StreamRewrites = std::map<std::string, std::string>{};

    // 2. Command line.
    CommandLineFlags flags;
    std::string flag_error;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    switch (ParseFlags(args, &flags, &flag_error)) {
        case FlagParse::kOk:
            break;
        case FlagParse::kHelp:
            std::fputs(UsageText(argv0).c_str(), stderr);
            return 0;
        case FlagParse::kError:
            std::fputs((flag_error + "\n" + UsageText(argv0)).c_str(), stderr);
            return 2;
    }

    if (flags.allow_root) KeepRootOverrideOnRestart();

    // 3. Delay.
    if (flags.delay) {
        Print("Delaying startup...");
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }

    // 4. Root check.
    if (::getuid() == 0) {
        if (!flags.allow_root) {
            LogLine(
                "The bot will not run as root-user if you don't run it with the parameter "
                "'-RunningAsRootIsEvilAndIKnowThat'");
            return 1;
        }
        LogLine(
            "!!!!!!! YOU ARE RUNNING THE BOT AS UID 0 (ROOT) WITHOUT HAVING SET ANOTHER UID. "
            "THIS IS A SERIOUS SECURITY VIOLATION !!!!!!!!");
    }

    // 5. Data directories; the databases' directory is private.
    for (const char* dir :
         {"/data", "/data/db", "/data/cache", "/data/store", "/data/tmp", "/data/hw3"}) {
        const std::string path = global.Path + dir;
        auto error = std::string_view(dir) == "/data/db" ? EnsurePrivateDirectory(path)
                                                         : EnsureDirectory(path);
        if (error) {
            Print("Error: Could not create directory " + path + "; " + *error);
            return 1;
        }
    }

    // One process per base directory, before config.ini or a database is
    // read or written.
    std::unique_ptr<FileLock> base_lock = LockBaseDirectory(global.Path);
    if (!base_lock) return 1;
    RemoveLeftoverTransfers(global.Path);

    // 6. config.ini (ends the process when unreadable).
    if (LoadConfig()) return 1;

    // 7. New admin token: only its digest is kept.
    if (flags.gentoken) {
        std::vector<uint8_t> token = RandomBytes(16);
        Print("AUTH-TOKEN:", Base64Encode(token));
        MutableConfig().Token = Sha256(token.data(), token.size());
        SaveConfig();
        return 0;
    }

    // 8. Client installation.
    if (!ModeSanityChecks(Config().HW3Path)) {
        Print(
            "Sanity checks failed, unable to run. Please read the installation-guide "
            "carefully and contact support if necessary.");
        return 1;
    }

    // 9. Global database.
    std::string db_error;
    const std::string global_db_path = global.Path + "/data/db/global.sqlite";
    auto db = GlobalDatabase::Open(global_db_path, &db_error);
    if (!db) {
        Print("Could not open database");
        LogLine("global.sqlite:", db_error);
        return 1;
    }
    global.DB = std::move(db);

    // 10. The bots table. A damaged one is a failure like any other (2 is
    // the status of an unknown flag).
    if (auto error = global.DB->CreateBotsTable()) {
        Print(*error);
        LogLine(global_db_path + ":", *error);
        return 1;
    }

    // 11. Defaults of keys that are zero or empty (reach the file with the
    // next save).
    for (const std::string& warning : ApplyStartupDefaults(MutableConfig())) LogLine(warning);
    SetLogLevel(Config().LogLevel);

    // 12. FFmpeg's own logging.
    if (Config().LogLevel > 10) EnableFFmpegLogging();

    // 13. Executable digest, one-off self-update.
    global.Hash = update::SelfHash();
    if (flags.update) {
        auto outcome = update::Update();
        return outcome.error ? 1 : 0;
    }

    // 14. Server secret.
    if (!Config().SecretKey || Config().SecretKey->size() < 10) {
        MutableConfig().SecretKey = RandomBytes(32);
        SaveConfig();
    }

    // 15. The run sequence, 20 ms from now on a thread of its own. SIGINT and
    // SIGTERM are queued from here on, so a signal that arrives while the bots
    // load is handled once they are loaded instead of killing them half-way.
    SubscribeShutdownSignals();
    GuardedThread("Run sequence", [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RunSequence();
    }).detach();

    // 16. Profiler, or wait for ever.
    if (Config().EnableProfiler) {
        ServeProfiler();
        return 0;
    }
    for (;;) ::pause();
}

}  // namespace vcjuke
