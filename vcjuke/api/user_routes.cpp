/*
 * Lists, creates, changes and deletes the accounts of the session's bot. Each handler checks
 * PRIV_EDITUSERS first, then the input, and leaves storage to the bot. Adding and deleting test
 * the session user's rights here through User, while a patch hands that user to UpdateUser, which
 * returns the refusal text. Replies must keep their order: headers, then status, then body.
 */
#include "api/user_routes.h"

#include "api/privilege_check.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "util/text_case.h"

namespace vcjuke {

namespace {

// Puts code 406 in the body only and sets no HTTP status itself, unlike WriteRefusal, which does
// both. Clients see the two differently, so they are not interchangeable.
void WriteJsonError(router::ResponseWriter& w, AuthenticatedRequest& r, const std::string& error) {
    r.Bot->Log(LOG_DEBUG, "JSON error: ", error);
    WriteJsonBody(w, toJSON(false, 406, error));
}

void WriteRefusal(router::ResponseWriter& w, const std::string& error) {
    w.WriteHeader(406);
    w.Write(toJSON(false, 406, error));
}

}  // namespace

void apiUsers(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_EDITUSERS, "User may not edit users")) return;
    WriteViewJson(w, r.Bot->UserList());
}

void apiAddUser(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_EDITUSERS, "User may not edit users")) return;
    NewUserRequest request;
    if (auto error = ReadJsonBody(r.Request, request)) return WriteJsonError(w, r, *error);
    if (request.Username.empty() || request.Password.empty()) {
        return WriteJsonBody(w, toJSON(false, 8081, "'name' or 'password' not set"));
    }

    // Serves the log lines only; the account receives the name as typed.
    const std::string name = LowerCase(request.Username);
    const char* sessionName = r.Session.Username.c_str();
    // Decided before the account is built, so a request for bits that may not be granted never
    // reaches AddUser.
    if (!User::MayGrant(r.SessionUser, request.Privileges, false)) {
        r.Bot->Logf(LOG_INFO, "USER-CREATE [%s] (%s) NOK", sessionName, name.c_str());
        return WriteJsonBody(w, FixedErrorJson("Insufficient Privileges"));
    }
    User account;
    account.Name = request.Username;
    account.Password = std::move(request.Password);
    account.Privileges = request.Privileges;
    account.HWUid = std::move(request.HWUid);
    account.HWGroupId = request.HWGroupId;
    std::string id;
    // On success `id` holds the new account's identifier, needed for the lookup and the Location
    // header below.
    if (!r.Bot->AddUser(std::move(account), r.SessionUser, &id)) {
        r.Bot->Logf(LOG_INFO, "USER-CREATE [%s] (%s) NOK", sessionName, name.c_str());
        return WriteJsonBody(w, kJsonFailure);
    }
    // The name as stored: normalised, so it may differ from the typed one.
    const std::optional<User> added = r.Bot->GetUserById(id);
    // The account may already be gone again when it is looked up, hence the fallback to the typed
    // name in lower case.
    r.Bot->Logf(LOG_INFO, "USER-CREATE [%s] (%s) OK", sessionName,
                added ? added->Name.c_str() : name.c_str());
    w.Header().Set("Location", "/api/v1/bot/" + r.Bot->Id + "/users/" + id);
    w.WriteHeader(201);
    w.Write(kJsonSuccess);
}

void apiPatchUser(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_EDITUSERS, "User may not edit users")) return;
    UserPatch patch;
    if (auto error = ReadJsonBody(r.Request, patch)) return WriteJsonError(w, r, *error);
    const std::string id(r.Vars.ByName("userId"));
    // Gives an unknown identifier its own 404 body instead of the status 406 that a refusal by
    // UpdateUser gets.
    if (!r.Bot->GetUserById(id)) {
        return WriteJsonBody(w, toJSON(false, 404, "user not found"));
    }
    if (auto error = r.Bot->UpdateUser(id, patch, &r.SessionUser)) {
        return WriteRefusal(w, *error);
    }
    // Read again so that the reply shows the account as stored, not as requested. It can have been
    // deleted since the update, which answers like an unknown account.
    std::optional<User> changed = r.Bot->GetUserById(id);
    if (!changed) return WriteJsonBody(w, toJSON(false, 404, "user not found"));
    WriteViewJson(w, *changed);
    r.Bot->Logf(LOG_INFO, "USER-PATCH [%s] (%s) OK", r.Session.Username.c_str(),
                changed->Name.c_str());
}

void apiDeleteUser(router::ResponseWriter& w, AuthenticatedRequest& r) {
    if (!RequirePrivilege(w, r, PRIV_EDITUSERS, "User may not delete users")) return;
    // This is a separate User object, so its name can still be logged after DeleteUser has removed
    // the account.
    std::optional<User> account = r.Bot->GetUserById(std::string(r.Vars.ByName("userId")));
    if (!account) return WriteStatusReply(w, 404);
    // Comes before MayManage so that an administrative account gets this message whoever asks,
    // another administrator included.
    if (account->IsAdmin > 0) return WriteRefusal(w, "Cannot delete administrative user");
    if (!User::MayManage(r.SessionUser, *account))
        return WriteRefusal(w, "Insufficient Privileges");
    if (!r.Bot->DeleteUser(account->Id, r.SessionUser)) return WriteJsonBody(w, kJsonFailure);
    r.Bot->Logf(LOG_INFO, "USER-DELETE [%s] (%s) OK", r.Session.Username.c_str(),
                account->Name.c_str());
    WriteJsonBody(w, kJsonSuccess);
}

void RegisterUserRoutes(router::Router& r) {
    r.GET("/api/v1/bot/users", auth(apiUsers));
    r.POST("/api/v1/bot/users", auth(apiAddUser));
    // The name after the colon must match the one the handlers pass to Vars.ByName.
    r.PATCH("/api/v1/bot/users/:userId", auth(apiPatchUser));
    r.DELETE("/api/v1/bot/users/:userId", auth(apiDeleteUser));
}

}  // namespace vcjuke
