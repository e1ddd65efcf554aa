#include "api/say_search_routes.h"

#include <mutex>
#include <string>

#include "chat/chat_text.h"
#include "core/global_state.h"
#include "http/query_values.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "library/search_plugin.h"
#include "model/media_info.h"

namespace vcjuke {

namespace {

// A say body is a short text and a locale.
constexpr std::uint64_t kMaxSayBodyBytes = 64 * 1024;

}  // namespace

void apiInstanceSay(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    std::error_code ec;
    std::optional<std::string> body = ReadBodyToString(r.Request, kMaxSayBodyBytes, ec);
    SayRequest request;
    if (!body || jsonex::Unmarshal(*body, request)) return WriteJsonBody(w, kJsonFailure);

    std::string templ, default_locale;
    {
        std::lock_guard lock(r.Instance->MutexInstance);
        templ = r.Instance->TTSExternalURL;
        default_locale = r.Instance->TTSDefaultLocale;
    }
    if (templ.empty()) return WriteJsonBody(w, kJsonFailure);
    const std::string& locale =
        request.Locale.empty() || request.Locale == "auto" ? default_locale : request.Locale;

    auto speech = std::make_shared<MediaInfo>();
    speech->Type = kMediaTypeUrl;
    speech->Path = SpeechAddress(std::move(templ), QueryEscape(locale), request.Text);
    speech->Ephemeral = true;
    // Returns once the source is open or has failed; either way the reply
    // stays empty (a failure is logged by playback).
    r.Instance->Play(speech, &r.SessionUser);
}

void apiSearchExt(router::ResponseWriter& w, AuthenticatedRequest& r) {
    const std::string query = QueryValue(r.Request.RawQuery(), "q").value_or("");
    std::vector<PluginSearchResult> hits;
    for (const auto& [name, plugin] : Global().Plugins) {
        PluginSearch search = plugin->GetSearchResult(query);
        if (search.error) {
            r.Bot->Log(LOG_WARN, "QUERY/ERR", name, *search.error);
            continue;
        }
        for (PluginSearchResult& hit : search.results) {
            hit.PluginName = name;
            hits.push_back(std::move(hit));
        }
    }
    // With no plug-in configured the list is always empty; the browser
    // application says so instead of "no results".
    w.Header().Set("X-Search-Plugins", std::to_string(Global().Plugins.size()));
    WriteStandardJson(w, hits);
}

}  // namespace vcjuke
