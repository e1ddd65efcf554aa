// The say route (an instance speaks a text through its text-to-speech
// address, as "!sayex" does in the chat) and the search route (every
// configured search plug-in asked for a text, the hits joined).
#pragma once

#include <string>

#include "api/auth.h"
#include "jsonex/jsonex.h"

namespace vcjuke {

// Body of the say route; both members may be missing.
struct SayRequest {
    std::string Text;
    std::string Locale;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Text", &SayRequest::Text, "text"),
                jsonex::Field("Locale", &SayRequest::Locale, "locale")};
    }
};

// POST /api/v1/bot/i/:instanceId/say (behind auth and instance). An empty
// 200 once the speech was handed to playback (whether or not it opened);
// {"success": false} for a body that is not JSON or an instance without a
// text-to-speech address. The locale "auto" or none is the instance's
// default; locale and text are query-escaped into the template.
void apiInstanceSay(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);

// GET /api/v1/bot/searchExt?q=... (behind auth): the hits of every plug-in
// for the first "q" value (empty when absent), each labelled with its
// plug-in's name; "[]" without hits. A failing plug-in is logged
// ("QUERY/ERR", its name, the error) and left out.
void apiSearchExt(router::ResponseWriter& w, AuthenticatedRequest& r);

}  // namespace vcjuke
