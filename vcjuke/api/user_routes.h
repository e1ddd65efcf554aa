// Account routes: list, add, change and delete the accounts of the
// session's bot. Every route is behind `auth`, needs PRIV_EDITUSERS (else
// 403 and a DEBUG line on the bot) and sees only the session's bot's
// accounts: another bot's account answers like a missing one.
//
// Nobody hands out privilege bits they lack or administrator status unless
// they are an administrator, nobody changes their own privileges, and
// administrative accounts are never deleted through the web.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/auth.h"
#include "jsonex/jsonex.h"
#include "router/router.h"

namespace vcjuke {

// The members of a new account a request may set; every other member of
// the body (an "isAdmin", say) is ignored.
struct NewUserRequest {
    std::string Username;
    std::string Password;
    int64_t Privileges = 0;
    std::optional<std::string> HWUid;
    std::optional<uint64_t> HWGroupId;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Username", &NewUserRequest::Username, "username"),
                jsonex::Field("Password", &NewUserRequest::Password, "password"),
                jsonex::Field("Privileges", &NewUserRequest::Privileges, "privileges"),
                jsonex::Field("HWUid", &NewUserRequest::HWUid, "hwuid"),
                jsonex::Field("HWGroupId", &NewUserRequest::HWGroupId, "hwgid")};
    }
};

// GET /api/v1/bot/users: the accounts in the view encoding (no salt, hash
// or password).
void apiUsers(router::ResponseWriter& w, AuthenticatedRequest& r);
// POST /api/v1/bot/users: 201 with "Location" /api/v1/bot/<bot>/users/<id>
// and {"success": true}. A body that does not decode: the 406 toJSON body;
// no name or password: code 8081 "'name' or 'password' not set"; bits the
// session's user may not grant: {"success": false, "error": "Insufficient
// Privileges"}; a taken name or a full bot: {"success": false}.
void apiAddUser(router::ResponseWriter& w, AuthenticatedRequest& r);
// PATCH /api/v1/bot/users/:userId: the changed account in the view
// encoding; an unknown account {"success":false,"code":404,"error":"user not
// found"}; a refused change status 406 with the refusal as toJSON body.
void apiPatchUser(router::ResponseWriter& w, AuthenticatedRequest& r);
// DELETE /api/v1/bot/users/:userId: {"success": true}; an unknown account
// 404; an administrative one status 406 "Cannot delete administrative user";
// one holding a bit the session's user lacks status 406 "Insufficient
// Privileges" (User::MayManage).
void apiDeleteUser(router::ResponseWriter& w, AuthenticatedRequest& r);

void RegisterUserRoutes(router::Router& r);

}  // namespace vcjuke
