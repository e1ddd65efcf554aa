// The music-search plug-in (section Type "GMusic"): searches through a
// music-search proxy service and seals its stream URLs.
#pragma once

#include <cstdint>
#include <string>

#include "library/search_plugin.h"

namespace vcjuke {

class MusicSearchPlugin : public SearchPlugin {
public:
    void Init() override;
    void Configure(const toml::table& section) override;
    std::string GetPluginName() const override { return "GMusic"; }

    std::string Hostname;
    int64_t Port = 0;
    bool AllAccess = false;
};

}  // namespace vcjuke
