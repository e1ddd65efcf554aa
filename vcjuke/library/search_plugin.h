// The interface of the search plug-ins configured in the [Plugins.<name>]
// sections of config.ini (see search_plugins.h for their loading).
#pragma once

#include <toml++/toml.h>

#include <memory>
#include <string>

namespace vcjuke {

class SearchPlugin {
public:
    virtual ~SearchPlugin() = default;
    // Prepares the plug-in; runs before its settings are applied.
    virtual void Init() = 0;
    // Applies the keys of the plug-in's section (unknown keys are ignored).
    virtual void Configure(const toml::table& section) = 0;
    virtual std::string GetPluginName() const = 0;
    // The plain URL of a stream URL this plug-in sealed; the empty text when
    // it cannot be opened (also for kinds that seal nothing).
    virtual std::string DecryptUrl(const std::string& sealed) const {
        (void)sealed;
        return {};
    }
};

}  // namespace vcjuke
