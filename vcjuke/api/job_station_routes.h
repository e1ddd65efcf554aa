// The download job routes (list, add, abort, clear) and the radio station
// search. Every route runs behind auth; adding, aborting and clearing need
// PRIV_UPLOAD_FILE (403 and a DEBUG line with the route's refusal text and
// the user name otherwise).
#pragma once

#include <optional>
#include <string>

#include "api/auth.h"
#include "jsonex/jsonex.h"

namespace vcjuke {

// Body of the add route.
struct AddJobRequest {
    std::optional<std::string> Url;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Url", &AddJobRequest::Url, "url")};
    }
};

// GET /api/v1/bot/jobs: the bot's jobs, "[]" when there are none.
void apiJobs(router::ResponseWriter& w, AuthenticatedRequest& r);
// DELETE /api/v1/bot/jobs: drops the done jobs; {"success": true}.
void apiClearJobs(router::ResponseWriter& w, AuthenticatedRequest& r);
// DELETE /api/v1/bot/jobs/:jobId: kills the job's downloader when it runs;
// {"success": true}, also for an unknown job.
void apiDeleteJob(router::ResponseWriter& w, AuthenticatedRequest& r);
// POST /api/v1/bot/jobs with {"url": ...}: {"success": true, "uuid": ID},
// or {"success": false} for a body without "url", an address that is not
// http or https, a bot whose downloads are disallowed, or too many
// unfinished jobs.
void apiAddJob(router::ResponseWriter& w, AuthenticatedRequest& r);
// GET /api/v1/bot/stations?q=...: at most 50 stations whose name or genre
// contains q, by name; "[]" before the directory is loaded.
void apiStations(router::ResponseWriter& w, AuthenticatedRequest& r);

}  // namespace vcjuke
