// The media library and playlists of a bot. Not built yet: a bot starts with
// an empty library.
#include "bot.h"

namespace vcjuke {

void Bot::LoadFiles() {}

void Bot::LoadPlaylists() {}

}  // namespace vcjuke
