/*
 * Binds the say, search, job and station paths to their handlers, each wrapped in auth.
 */
#include "api/media_routes.h"

#include "api/auth.h"
#include "api/job_station_routes.h"
#include "api/say_search_routes.h"

namespace vcjuke {

void RegisterMediaRoutes(router::Router& r) {
    // The one path here that names an instance, so instance wraps the handler inside auth.
    r.POST("/api/v1/bot/i/:instanceId/say", auth(instance(apiInstanceSay)));
    r.GET("/api/v1/bot/searchExt", auth(apiSearchExt));
    r.GET("/api/v1/bot/jobs", auth(apiJobs));
    r.DELETE("/api/v1/bot/jobs", auth(apiClearJobs));
    r.DELETE("/api/v1/bot/jobs/:jobId", auth(apiDeleteJob));
    r.POST("/api/v1/bot/jobs", auth(apiAddJob));
    r.GET("/api/v1/bot/stations", auth(apiStations));
}

}  // namespace vcjuke
