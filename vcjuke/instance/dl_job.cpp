// One download job from the start of the downloader to its final status.
#include "instance/dl_job.h"

#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "core/config.h"
#include "core/fetch_policy.h"
#include "core/global_state.h"
#include "core/log.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "model/media_info.h"
#include "util/child_process.h"
#include "util/crypto_util.h"
#include "util/encodings.h"
#include "util/fetch_proxy.h"
#include "util/url_check.h"
#include "util/whole_file.h"

extern char** environ;

namespace vcjuke {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultSizeLimitMiB = 400;
constexpr int64_t kDefaultRateLimit = 104857600;
// Metadata files list every format a site offers: a few MiB at most.
constexpr size_t kMaxInfoJsonBytes = 64 * 1024 * 1024;

// The downloader's texts are bytes, not necessarily UTF-8.
RE2::Options latin1() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
}

// The downloader pads the size column with blanks after "of".
const RE2& progressPattern() {
    static const RE2 pattern(
        R"(([0-9.]+|Unknown )% of\s+([0-9.]+.i.|N/A) at\s+([0-9.]+.i.)/s ETA ([0-9:]+))", latin1());
    return pattern;
}

const RE2& noticePattern() {
    static const RE2 pattern("(WARNING|ERROR): (.+)", latin1());
    return pattern;
}

// What the downloader's metadata file tells about the download.
struct YTDLInfo {
    std::optional<std::string> Title;
    std::optional<std::string> Author;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Title", &YTDLInfo::Title, "title"),
                jsonex::Field("Author", &YTDLInfo::Author, "uploader")};
    }
};

// Changes the job's fields under its bot's Lock.
template <class Change>
void update(Bot& bot, DLJob& job, Change change) {
    std::lock_guard lock(bot.Lock);
    change(job);
}

// Title and artist from the metadata file beside the download, which is
// deleted once read; an empty template when there is none.
MediaInfo readTitle(const std::string& temp_path) {
    MediaInfo templ;
    const std::string info_path = temp_path + ".info.json";
    std::optional<std::string> text = ReadWholeFile(info_path, kMaxInfoJsonBytes);
    if (!text) return templ;
    YTDLInfo info;
    if (!jsonex::Unmarshal(*text, info)) {
        if (info.Title) templ.Title = *info.Title;
        if (info.Author) templ.Artist = *info.Author;
    }
    std::error_code ec;
    fs::remove(info_path, ec);
    return templ;
}

// Deletes what the downloader left for the download `name` in `dir`: every
// "<name>.*" side file and, unless playback took it, "<name>" itself.
void removeDownloadFiles(const std::string& dir, const std::string& name, bool keep_media) {
    std::error_code ec;
    const std::string side_prefix = name + ".";
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.compare(0, side_prefix.size(), side_prefix) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    if (!keep_media) fs::remove(dir + "/" + name, ec);
}

bool isReadableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

// The job's instance when it still belongs to the bot.
std::shared_ptr<BotInstance> instanceOf(Bot& bot, const std::shared_ptr<BotInstance>& wanted) {
    return wanted ? bot.FindInstance(wanted->Id) : nullptr;
}

// Why a job failed when the fetch guard refused one of its hosts: the
// downloader's own text only tells of an HTTP 403 from its proxy.
std::string refusalMessage(const std::string& host) {
    return "The address is refused: " + host + " (see FetchAllowedNetworks)";
}

void onErrorLine(Bot& bot, DLJob& job, std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
    DownloaderNotice notice;
    if (!ParseDownloaderNotice(line, &notice)) return;
    if (notice.kind == "ERROR") {
        update(bot, job, [&](DLJob& j) {
            j.Status = "error";
            j.Message = j.RefusedHost.empty() ? notice.text : refusalMessage(j.RefusedHost);
        });
    }
    bot.Logf(LOG_DEBUG, "youtube-dl[err] %s %s", notice.kind.c_str(), notice.text.c_str());
}

void onProgressChunk(Bot& bot, DLJob& job, std::string_view chunk) {
    DownloadProgress progress;
    if (ParseDownloadProgress(chunk, &progress)) {
        update(bot, job, [&](DLJob& j) {
            j.Percentage = progress.percentage;
            j.Size = progress.size;
            j.Bandwidth = progress.bandwidth;
            j.ETA = progress.eta;
        });
    }
    bot.Log(LOG_DEBUG, "youtube-dl[out] ", std::string(chunk));
}

// Sets the final status once the job's files are gone, so that a job shown
// as done never has files left in data/tmp.
class Finish {
public:
    Finish(Bot& bot, DLJob& job, std::string dir, std::string name)
        : bot_(bot), job_(job), dir_(std::move(dir)), name_(std::move(name)) {}

    void operator()(const std::string& status, bool playback_took_media = false,
                    const std::string& track = {}) {
        removeDownloadFiles(dir_, name_, playback_took_media);
        update(bot_, job_, [&](DLJob& j) {
            j.Status = status;
            if (!track.empty()) j.TrackUUID = track;
            j.Done = true;
        });
    }

private:
    Bot& bot_;
    DLJob& job_;
    std::string dir_;
    std::string name_;
};

// The file was downloaded (or not): play it once, or import it.
void finishDownload(Bot& bot, DLJob& job, const std::string& dir, const std::string& name) {
    bot.Log(LOG_DEBUG, "youtube-dl", "quit");
    std::string url;
    bool play = false, temp = false;
    std::shared_ptr<BotInstance> wanted;
    JobSession session;
    update(bot, job, [&](DLJob& j) {
        j.Status = "importing";
        url = j.Url;
        play = j.Play;
        temp = j.Temp;
        wanted = j.Instance;
        session = j.Session;
    });
    const std::string temp_path = dir + "/" + name;
    Finish finish(bot, job, dir, name);
    if (!isReadableFile(temp_path)) {
        update(bot, job, [](DLJob& j) {
            if (!j.RefusedHost.empty()) j.Message = refusalMessage(j.RefusedHost);
        });
        return finish("error");
    }

    if (temp) {
        auto item = std::make_shared<MediaInfo>(readTitle(temp_path));
        item->Type = kMediaTypeTemp;
        item->Path = temp_path;
        item->DeleteAfter = true;
        // The download is over: the job is done before its play starts, which
        // may wait on opening the source; the play's outcome is its last word.
        removeDownloadFiles(dir, name, /*keep_media=*/true);
        update(bot, job, [](DLJob& j) {
            j.Status = "success";
            j.Done = true;
        });
        std::shared_ptr<BotInstance> instance = instanceOf(bot, wanted);
        const bool played = instance && instance->Play(item, &session.user);
        return finish(played ? "success" : "fail", /*playback_took_media=*/played);
    }

    std::optional<std::vector<uint8_t>> digest = Sha256File(temp_path);
    if (!digest) return finish("error, could not import");
    const std::string hash = HexEncode(*digest);

    // Stored content with its item is a duplicate; a store file that lost
    // its item is imported again below.
    std::shared_ptr<MediaInfo> existing;
    {
        std::lock_guard lock(bot.Lock);
        std::error_code ec;
        if (fs::exists(bot.StoreDir() + "/" + hash, ec)) {
            for (const auto& item : bot.Files) {
                if (item->IsStoredFile() && item->Path == hash) {
                    existing = item;
                    break;
                }
            }
        }
    }
    if (existing) {
        if (play && wanted) {
            if (std::shared_ptr<BotInstance> instance = instanceOf(bot, wanted)) {
                std::thread([instance, existing, user = session.user] {
                    instance->Play(existing, &user);
                }).detach();
            } else {
                bot.Log(LOG_WARN, "Could not play downloaded stream; instance not found");
            }
        }
        return finish("duplicate");
    }

    if (!bot.MoveIntoStore(temp_path, hash)) return finish("error, could not import");
    const MediaInfo templ = readTitle(temp_path);
    std::shared_ptr<MediaInfo> item = bot.AddFile(hash, url, session.user, &templ);
    if (!item) {
        bot.RemoveStoreFileUnlessUsed(hash);
        bot.Logf(LOG_INFO, "DOWNLOAD [%s] %s NOK", session.username.c_str(),
                 LoggedUserText(url).c_str());
        return finish("fail");
    }
    bot.Logf(LOG_INFO, "DOWNLOAD [%s] %s OK", session.username.c_str(),
             LoggedUserText(url).c_str());
    update(bot, job, [&](DLJob& j) {
        j.Status = "success";
        j.TrackUUID = item->UUID;
    });
    if (play && wanted) {
        if (std::shared_ptr<BotInstance> instance = instanceOf(bot, wanted))
            instance->Play(item, &session.user);
        else
            bot.Log(LOG_WARN, "Could not play downloaded stream; instance not found");
    }
    finish("success", false, item->UUID);
}

}  // namespace

std::vector<std::string> DownloaderArguments(const std::string& temp_path, int64_t size_limit,
                                             int64_t rate_limit, const std::string& url) {
    if (size_limit <= 0) size_limit = kDefaultSizeLimitMiB;
    if (rate_limit <= 0) rate_limit = kDefaultRateLimit;
    // "--" ends the options: an address that starts with "-" stays an
    // address.
    return {"-f",
            "bestaudio",
            "-o",
            temp_path,
            "--max-downloads",
            "1",
            "--max-filesize",
            std::to_string(size_limit) + "M",
            "--rate-limit",
            std::to_string(rate_limit),
            "--no-playlist",
            "--write-info-json",
            "--write-thumbnail",
            "--no-call-home",
            "--",
            url};
}

std::vector<std::string> DownloaderArguments(const std::string& temp_path, int64_t size_limit,
                                             int64_t rate_limit, const std::string& url,
                                             const std::string& proxy) {
    std::vector<std::string> args = DownloaderArguments(temp_path, size_limit, rate_limit, url);
    args.insert(args.end() - 2, {"--proxy", proxy});
    return args;
}

namespace {

// This process's environment without no_proxy and NO_PROXY, through which
// the downloader would reach some hosts around its proxy.
std::vector<std::string> EnvironmentWithoutProxyExceptions() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (variable.starts_with("no_proxy=") || variable.starts_with("NO_PROXY=")) continue;
        environment.emplace_back(variable);
    }
    return environment;
}

}  // namespace

bool ParseDownloadProgress(std::string_view chunk, DownloadProgress* progress) {
    return RE2::PartialMatch(chunk, progressPattern(), &progress->percentage, &progress->size,
                             &progress->bandwidth, &progress->eta);
}

bool ParseDownloaderNotice(std::string_view line, DownloaderNotice* notice) {
    return RE2::PartialMatch(line, noticePattern(), &notice->kind, &notice->text);
}

void RunDLJob(const std::shared_ptr<DLJob>& job) {
    std::shared_ptr<Bot> bot = job->Bot.lock();
    if (!bot) return;
    if (!Global().YoutubeDLAvailable) {
        update(*bot, *job, [](DLJob& j) {
            j.Status = "error, youtube-dl not available";
            j.Done = true;
        });
        LogLine("youtube-dl", "not available, so not able to download. whoops.");
        return;
    }

    const std::string dir = BasePath() + "/data/tmp";
    const std::string name = HexEncode(RandomBytes(16));
    std::string url;
    std::shared_ptr<BotInstance> asker;
    update(*bot, *job, [&](DLJob& j) {
        j.Status = "downloading";
        url = j.Url;
        asker = j.Instance;
    });

    // Every connection of the downloader, redirects included, goes through
    // the fetch guard's proxy, which refuses the host's own network.
    std::unique_ptr<FetchProxy> proxy =
        FetchProxy::Start(CurrentFetchPolicy, [bot, asker, job](const std::string& host) {
            update(*bot, *job, [&](DLJob& j) {
                if (j.RefusedHost.empty()) j.RefusedHost = host;
            });
            if (asker) {
                asker->Log(LOG_WARN, "Refused address: " + host);
            } else {
                bot->Log(LOG_WARN, "Refused address: " + host);
            }
        });
    if (!proxy) {
        update(*bot, *job, [](DLJob& j) {
            j.Status = "error";
            j.Done = true;
        });
        return;
    }

    ChildProcessOptions options;
    options.program = Config().YoutubeDLPath;
    options.args = DownloaderArguments(dir + "/" + name, bot->LimitDownloadSize,
                                       bot->LimitDownloadRate, RequestUrl(url), proxy->Url());
    options.environment = EnvironmentWithoutProxyExceptions();
    // Programs the downloader starts (a converter) end with it on an abort.
    options.new_process_group = true;
    // The readers run on the process's reader thread, which Wait joins.
    options.stderr_output =
        ChildOutput::Lines([&](std::string_view line) { onErrorLine(*bot, *job, line); });
    // The progress line is redrawn behind carriage returns.
    options.stdout_output = ChildOutput::Lines(
        [&](std::string_view chunk) { onProgressChunk(*bot, *job, chunk); }, '\r');
    ChildStartResult started = ChildProcess::Start(options);
    if (started.process) {
        std::shared_ptr<ChildProcess> process = std::move(started.process);
        update(*bot, *job, [&](DLJob& j) { j.Command = process; });
        // Its exit status says nothing useful: a successful run with
        // "--max-downloads 1" ends with a status of its own.
        process->Wait();
    } else {
        bot->Log(LOG_WARN, "Could not start youtube-dl", started.message);
        update(*bot, *job, [&](DLJob& j) { j.Message = started.message; });
    }
    finishDownload(*bot, *job, dir, name);
}

}  // namespace vcjuke
