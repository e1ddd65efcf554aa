// The privilege test that opens most route handlers behind `auth`.
#pragma once

#include "api/auth.h"
#include "model/user.h"
#include "router/http.h"

namespace vcjuke {

// True when the session's user holds `privilege`. Otherwise logs `refusal`
// and the user name on the bot at DEBUG (joined without a blank), answers
// 403 and returns false.
bool RequirePrivilege(router::ResponseWriter& w, const AuthenticatedRequest& r, Privilege privilege,
                      const char* refusal);

}  // namespace vcjuke
