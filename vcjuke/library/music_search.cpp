#include "library/music_search.h"

namespace vcjuke {

// Searching is not available yet; the plug-in only holds its settings.
void MusicSearchPlugin::Init() {}

void MusicSearchPlugin::Configure(const toml::table& section) {
    if (auto v = section["Hostname"].value<std::string>()) Hostname = *v;
    if (auto v = section["Port"].value<int64_t>()) Port = *v;
    if (auto v = section["AllAccess"].value<bool>()) AllAccess = *v;
}

}  // namespace vcjuke
