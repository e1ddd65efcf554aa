/*
 * Binds the paths of one instance to their handlers. On turns each handler into a router handle by
 * wrapping it first in instance, then in auth, so the session is checked before the instance is
 * looked up. The handlers can therefore use the session, bot and instance in their request without
 * checking again.
 */
#include "api/instance_routes.h"

#include "api/auth.h"
#include "api/client_control_routes.h"
#include "api/instance_control_routes.h"
#include "api/instance_settings_routes.h"
#include "api/playback_routes.h"
#include "api/queue_routes.h"
#include "http/gzip_writer.h"

namespace vcjuke {

namespace {

router::Handle On(AuthenticatedInstanceHandlerFunc handler) {
    return auth(instance(std::move(handler)));
}

}  // namespace

void RegisterInstanceRoutes(router::Router& r) {
    const std::string i = "/api/v1/bot/i/:instanceId";
    r.POST(i + "/spawn", On(apiInstanceSpawn));
    r.POST(i + "/respawn", On(apiInstanceRespawn));
    r.POST(i + "/kill", On(apiInstanceKill));
    r.DELETE(i + "/avatar", On(apiInstanceDeleteAvatar));
    r.POST(i + "/avatar", On(apiInstanceUploadAvatar));
    r.GET(i + "/channels", On(apiInstanceChannels));
    // Polled by every open view: the one instance reply worth compressing.
    r.GET(i + "/status", compress(On(apiInstanceStatus)));
    r.GET(i + "/settings", On(apiInstanceGetSettings));
    r.POST(i + "/settings", On(apiInstanceSetSettings));
    r.POST(i + "/playUrl", On(apiInstancePlayUrl));
    r.POST(i + "/play/byId/:id", On(apiInstancePlayById));
    r.POST(i + "/playNext", On(apiInstancePlayNext));
    r.POST(i + "/playPrevious", On(apiInstancePlayPrevious));
    r.POST(i + "/play/byList/:playlistId/:index", On(apiInstancePlayByList));
    r.POST(i + "/stop", On(apiInstanceStop));
    // The handler reads this parameter by name, so ":volume" here and ByName("volume") there must
    // change together.
    r.POST(i + "/volume/set/:volume", On(apiInstanceVolumeSet));
    r.POST(i + "/volume/up", On(apiInstanceVolumeUp));
    r.POST(i + "/volume/down", On(apiInstanceVolumeDown));
    // Shuffle and repeat both read "val" through SetSwitch; renaming it here alone would break
    // that lookup.
    r.POST(i + "/shuffle/:val", On(apiInstanceShuffle));
    r.POST(i + "/repeat/:val", On(apiInstanceRepeat));
    r.POST(i + "/seek/:val", On(apiInstanceSeek));
    r.GET(i + "/recent", On(apiInstanceRecent));
    r.GET(i + "/log", On(apiInstanceLog));
    r.GET(i + "/queue", On(apiInstanceQueue));
    r.PATCH(i + "/queue", On(apiInstanceSetQueue));
    r.POST(i + "/queue/append/:uuid", On(apiInstanceQueueAppend));
    r.POST(i + "/queue/prepend/:uuid", On(apiInstanceQueuePrepend));
}

}  // namespace vcjuke
