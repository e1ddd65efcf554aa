// The route families of downloads and outside media: say and search, jobs
// and radio stations.
#pragma once

#include "router/router.h"

namespace vcjuke {

// Registers the say, search, job and station routes behind their wrappers.
void RegisterMediaRoutes(router::Router& r);

}  // namespace vcjuke
