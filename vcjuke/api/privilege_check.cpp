/*
 * Checks the session's user for one privilege; on false the 403 is already written, so the caller
 * must return without replying.
 */
#include "api/privilege_check.h"

#include "http/reply.h"
#include "instance/bot.h"

namespace vcjuke {

bool RequirePrivilege(router::ResponseWriter& w, const AuthenticatedRequest& r, Privilege privilege,
                      const char* refusal) {
    if (User::HasPrivilege(&r.SessionUser, privilege)) return true;
    r.Bot->Log(LOG_DEBUG, refusal, r.Session.Username);
    WriteStatusReply(w, 403);
    return false;
}

}  // namespace vcjuke
