// The download jobs of a bot: admission, the job list and its changes.
#include <signal.h>

#include <algorithm>
#include <thread>

#include "instance/bot.h"
#include "instance/dl_job.h"
#include "util/child_process.h"
#include "util/crypto_util.h"
#include "util/url_check.h"

namespace vcjuke {

namespace {

// The caller holds bot.Lock.
void dropDoneJobs(std::vector<std::shared_ptr<DLJob>>& jobs) {
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [](const auto& job) { return job->Done; }),
               jobs.end());
}

// Checks a job, enters it in the list and starts its thread. Done jobs are cleared out only when
// the list is full: at the cap with two of them done, both go and the new job fits.
DLJobAdded admit(Bot& bot, const std::shared_ptr<DLJob>& job, bool limited) {
    if (!ValidUrl(job->Url)) return {DLJobAdmission::kInvalidUrl, {}};
    if (bot.DisallowDownload != 0) return {DLJobAdmission::kDownloadsDisallowed, {}};
    {
        // The size check and the insertion share one lock, so two requests cannot both take the
        // last place.
        std::lock_guard lock(bot.Lock);
        if (limited && bot.DLJobs.size() >= kMaxDLJobsPerBot) {
            dropDoneJobs(bot.DLJobs);
            if (bot.DLJobs.size() >= kMaxDLJobsPerBot) return {DLJobAdmission::kTooManyJobs, {}};
        }
        bot.DLJobs.push_back(job);
    }
    // The thread holds its own reference, so the job outlives its removal from the list. It starts
    // after the lock is released and the job is listed.
    std::thread([job] { RunDLJob(job); }).detach();
    return {DLJobAdmission::kAccepted, job->UUID};
}

std::shared_ptr<DLJob> newJob(Bot& bot, const std::string& url, const JobSession& session) {
    auto job = std::make_shared<DLJob>();
    job->UUID = NewUuid();
    // A weak reference, so a running job does not by itself keep the bot alive.
    job->Bot = bot.weak_from_this();
    job->Url = url;
    job->Session = session;
    return job;
}

}  // namespace

DLJobAdded Bot::AddDLJob(const std::string& url, const JobSession& session) {
    return admit(*this, newJob(*this, url, session), /*limited=*/true);
}

DLJobAdded Bot::AddChatDLJob(const std::string& url, const JobSession& session,
                             const std::shared_ptr<BotInstance>& instance, bool temp) {
    // Play, Temp and Instance must be set before admit, which starts the thread that works on the
    // job.
    auto job = newJob(*this, url, session);
    job->Play = true;
    job->Temp = temp;
    job->Instance = instance;
    return admit(*this, job, /*limited=*/false);
}

void Bot::ClearJobs() {
    std::lock_guard lock(Lock);
    dropDoneJobs(DLJobs);
}

bool Bot::AbortDLJob(const std::string& id) {
    std::lock_guard lock(Lock);
    for (const auto& job : DLJobs) {
        // A job without a Command has no downloader to signal and is passed over. An aborted job
        // stays in the list until done jobs are dropped.
        if (job->UUID != id || !job->Command) continue;
        // The handle never signals a reaped downloader (its pid may be
        // another program's by then); the group takes what it started too.
        job->Command->SignalGroup(SIGKILL);
        return true;
    }
    return false;
}

std::string Bot::DLJobsJson() {
    // Held through the encoding so that the list cannot change under it.
    std::lock_guard lock(Lock);
    return jsonex::MarshalStandard(DLJobs).text;
}

}  // namespace vcjuke
