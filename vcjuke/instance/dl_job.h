// Download jobs: the external downloader (YoutubeDLPath) fetches the audio
// of a web address into data/tmp, then the job either imports the file into
// its bot's library (and plays it when asked) or plays it once on an
// instance from the temporary file.
//
// A job runs on a thread of its own (RunDLJob); the downloader's output is
// read by its process handle's reader thread, which keeps the progress
// fields up to date. Every field of a job, and the bot's DLJobs list, is read
// and written under the owning bot's Lock, held only for the copy or the
// assignment, never while waiting for the process, hashing, moving or
// playing.
//
// Whatever the outcome, a finished job leaves nothing of its own in data/tmp:
// the downloader's side files (metadata, thumbnails, partial files) are
// deleted, and so is the downloaded file unless a playback took it over
// (the mixer deletes that one when it ends).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jsonex/jsonex.h"
#include "model/user.h"

namespace vcjuke {

class Bot;
class BotInstance;
class ChildProcess;

// Who asked for a job: the user becomes the imported item's creator and the
// player; the name is written in log lines.
struct JobSession {
    User user;
    std::string username;
};

struct DLJob {
    std::string UUID;
    std::weak_ptr<vcjuke::Bot> Bot;
    std::string Url;
    std::string Size;
    std::string Percentage;
    std::string Status;
    std::string TrackUUID;
    std::string Message;
    std::string ETA;
    std::string Bandwidth;
    bool Play = false;
    bool Done = false;
    bool Temp = false;
    std::shared_ptr<BotInstance> Instance;  // where Play plays; null for web jobs
    JobSession Session;
    std::shared_ptr<ChildProcess> Command;  // the downloader, once started
    // The first host the fetch guard refused to this job: the downloader
    // only sees the guard's 403, so Message names the refusal instead.
    std::string RefusedHost;

    static jsonex::Fields JsonFields() {
        return {
            jsonex::Field("UUID", &DLJob::UUID, "uuid"),
            jsonex::Field("Url", &DLJob::Url, "url"),
            jsonex::Field("Size", &DLJob::Size, "size"),
            jsonex::Field("Percentage", &DLJob::Percentage, "perc"),
            jsonex::Field("Status", &DLJob::Status, "status"),
            jsonex::Field("TrackUUID", &DLJob::TrackUUID, "trackuuid"),
            jsonex::Field("Message", &DLJob::Message, "msg"),
            jsonex::Field("ETA", &DLJob::ETA, "eta"),
            jsonex::Field("Bandwidth", &DLJob::Bandwidth, "bw"),
            jsonex::Field("Play", &DLJob::Play, "play"),
            jsonex::Field("Done", &DLJob::Done, "done"),
            jsonex::Field("Temp", &DLJob::Temp, "temp"),
        };
    }
};

// More jobs than this per bot are refused by the web route (after the done
// ones were cleared); chat jobs are not counted against it.
inline constexpr size_t kMaxDLJobsPerBot = 30;

// Why a job was or was not created.
enum class DLJobAdmission {
    kAccepted,
    kTooManyJobs,          // kMaxDLJobsPerBot unfinished jobs
    kInvalidUrl,           // not an http or https address
    kDownloadsDisallowed,  // the bot's DisallowDownload is set
};

struct DLJobAdded {
    DLJobAdmission admission = DLJobAdmission::kAccepted;
    std::string uuid;  // the new job's identifier when accepted
    bool ok() const { return admission == DLJobAdmission::kAccepted; }
};

// The downloader's arguments for a job: output to `temp_path`, size limit
// in MiB and rate limit in bytes per second (0: 400 and 104857600), and the
// URL as the last operand behind "--".
std::vector<std::string> DownloaderArguments(const std::string& temp_path, int64_t size_limit,
                                             int64_t rate_limit, const std::string& url);
// The same with "--proxy" `proxy` before the operand: what a job runs, its
// connections passing the fetch guard.
std::vector<std::string> DownloaderArguments(const std::string& temp_path, int64_t size_limit,
                                             int64_t rate_limit, const std::string& url,
                                             const std::string& proxy);

// Progress shown by the downloader on one redraw of its progress line.
struct DownloadProgress {
    std::string percentage;  // "45.2" or "Unknown "
    std::string size;        // "3.45MiB" or "N/A"
    std::string bandwidth;   // "1.20MiB" (without "/s")
    std::string eta;         // "00:03"
};
// The progress in `chunk`, found anywhere in it; false when there is none.
bool ParseDownloadProgress(std::string_view chunk, DownloadProgress* progress);

// A line of the downloader's error stream, "WARNING: ..." or "ERROR: ..."
// found anywhere in it; false for other lines.
struct DownloaderNotice {
    std::string kind;  // "WARNING" or "ERROR"
    std::string text;
};
bool ParseDownloaderNotice(std::string_view line, DownloaderNotice* notice);

// Runs the job to its end on the calling thread (the job's own thread).
void RunDLJob(const std::shared_ptr<DLJob>& job);

}  // namespace vcjuke
