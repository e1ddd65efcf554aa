// Search plug-ins configured in the [Plugins.<name>] sections of config.ini.
// A section's key `Type` selects the kind; only "GMusic" (the music-search
// plug-in) is known.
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

// A new, not yet initialised plug-in of the kind named by `type`, or null
// when the kind is unknown.
std::shared_ptr<SearchPlugin> NewSearchPlugin(const std::string& type);

// Builds Global().Plugins from the plug-in sections of the configuration:
// logs "plugin Loading Plugin <name>" for each section and registers every
// section whose Type is known. A section without a Type loads nothing.
void LoadPlugins();

}  // namespace vcjuke
