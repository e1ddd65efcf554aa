// The route families of a bot's library and instances: uploads and URLs,
// the file list and its editing, and the bot, instance and administrator
// listings.
#pragma once

#include "router/router.h"

namespace vcjuke {

void RegisterLibraryRoutes(router::Router& router);

}  // namespace vcjuke
