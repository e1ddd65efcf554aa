// Download-job helpers: a loopback web server that serves the test media as
// a site would, a scripted downloader for the failure paths, and copies of
// a bot's jobs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "instance/bot.h"
#include "instance/dl_job.h"
#include "support/loopback_http.h"

namespace vcjuke::testing {

// Serves TestMedia(): /song.mp3 (audio/mpeg, tagged) and /plain.wav
// (audio/wav); 404 for anything else.
class MediaSite {
public:
    MediaSite();
    std::string Url(const std::string& target) const { return server_.Url(target); }
    LoopbackHttp& server() { return server_; }

private:
    LoopbackHttp server_;
};

// Writes a downloader script into `dir` and returns its path. It records
// its arguments in `dir`/args.txt, then acts by the URL (its last
// argument):
//  - "...fail...": a WARNING and an ERROR line ("ERROR: Unsupported URL"),
//    side files beside the output, exit 1;
//  - "...slow...": a partial file and a progress line, then waits until
//    killed;
//  - anything else: copies `media` to the output with a metadata file
//    (title "Scripted Title", uploader "Scripted Artist") and a thumbnail.
std::string WriteScriptedDownloader(const std::string& dir, const std::string& media);

// A copy of the job's fields taken under the bot's Lock; none when the bot
// has no such job.
std::optional<DLJob> FindJob(Bot& bot, const std::string& id);

// Waits until the job is done; its final copy, or none on time-out.
std::optional<DLJob> WaitForJob(Bot& bot, const std::string& id,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Waits until every job of the bot is done (jobs hold their bot while
// they run); false on time-out.
bool WaitForAllJobs(Bot& bot, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The names in `dir` (empty when it is empty or missing).
std::vector<std::string> DirectoryNames(const std::string& dir);

}  // namespace vcjuke::testing
