/*
 * Lets users see and change a bot's download jobs and search the radio stations, answering in
 * JSON. The handlers that add, abort or clear first call mayChangeJobs; when it returns false the
 * 403 is already written, so they must return without writing more. Listing and searching ask for
 * no privilege here. Changes are logged with the user's name, and a job's address reaches the log
 * only through LoggedUserText.
 */
#include "api/job_station_routes.h"

#include "core/log.h"
#include "http/query_values.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "instance/dl_job.h"
#include "library/radio_directory.h"

namespace vcjuke {

namespace {

// An add body is one address.
constexpr std::uint64_t kMaxJobBodyBytes = 64 * 1024;

// Whether the user may change the job list; answers 403 when not.
bool mayChangeJobs(router::ResponseWriter& w, AuthenticatedRequest& r, const char* refusal) {
    if (User::HasPrivilege(&r.SessionUser, PRIV_UPLOAD_FILE)) return true;
    r.Bot->Log(LOG_DEBUG, refusal, r.Session.Username);
    WriteStatusReply(w, 403);
    return false;
}

// The note that ends the NOK log line; the client gets the plain failure without this reason.
const char* refusalNote(DLJobAdmission admission) {
    switch (admission) {
        case DLJobAdmission::kTooManyJobs:
            return "TOO MANY JOBS";
        case DLJobAdmission::kInvalidUrl:
            return "INVALID URL";
        case DLJobAdmission::kDownloadsDisallowed:
            return "DOWNLOADS DISALLOWED";
        case DLJobAdmission::kAccepted:
            break;
    }
    // Reached for kAccepted, which needs no note: apiAddJob asks only after ok() was false.
    return "";
}

}  // namespace

void apiJobs(router::ResponseWriter& w, AuthenticatedRequest& r) {
    w.Write(r.Bot->DLJobsJson());
}

void apiClearJobs(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!mayChangeJobs(w, r, "User may not clear downloads")) return;
    r.Bot->ClearJobs();
    WriteJsonBody(w, kJsonSuccess);
    r.Bot->Logf(LOG_INFO, "JOBS-CLEAR [%s] OK", r.Session.Username.c_str());
}

void apiDeleteJob(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!mayChangeJobs(w, r, "User may not abort downloads")) return;
    const std::string id(r.Vars.ByName("jobId"));
    r.Bot->AbortDLJob(id);
    WriteJsonBody(w, kJsonSuccess);
    r.Bot->Logf(LOG_INFO, "JOBS-DELETE [%s] [%s] OK", r.Session.Username.c_str(), id.c_str());
}

void apiAddJob(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!mayChangeJobs(w, r, "User may not download from remote")) return;
    std::error_code ec;
    std::optional<std::string> body = ReadBodyToString(r.Request, kMaxJobBodyBytes, ec);
    // The order of the tests matters: a body that could not be read must not be dereferenced, and
    // Url is filled only by the decoding. Unmarshal returns an error, so a true value means
    // failure. The body {} decodes but leaves Url unset, and is refused too.
    AddJobRequest request;
    if (!body || jsonex::Unmarshal(*body, request) || !request.Url)
        return WriteJsonBody(w, kJsonFailure);

    const std::string& url = *request.Url;
    const std::string& user = r.Session.Username;
    DLJobAdded added = r.Bot->AddDLJob(url, JobSession{r.SessionUser, user});
    const std::string logged = LoggedUserText(url);
    if (!added.ok()) {
        r.Bot->Logf(LOG_INFO, "JOBS-ADD [%s] %s NOK; %s", user.c_str(), logged.c_str(),
                    refusalNote(added.admission));
        return WriteJsonBody(w, kJsonFailure);
    }
    r.Bot->Logf(LOG_INFO, "JOBS-ADD [%s] %s OK", user.c_str(), logged.c_str());
    // The identifier is hexadecimal digits and hyphens: nothing to escape.
    WriteJsonBody(w, R"({"success": true, "uuid": ")" + added.uuid + "\"}");
}

void apiStations(router::ResponseWriter& w, AuthenticatedRequest& r) {
    // A missing q searches with the empty string.
    const std::string query = QueryValue(r.Request.RawQuery(), "q").value_or("");
    // An empty list alone cannot tell "no match" from "no directory": the
    // browser application says which.
    w.Header().Set("X-Station-Directory", RadioLoaded() ? "loaded" : "unavailable");
    // Written last, since a header set after the body has begun would not reach the client.
    WriteStandardJson(w, SearchStations(query));
}

}  // namespace vcjuke
