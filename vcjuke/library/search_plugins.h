// The search plug-ins of the configuration. A section's key `Type` selects
// the kind; only "GMusic" (the music-search plug-in) is known. Apart from
// the interface, so that the interface need not know its kinds.
#pragma once

#include <memory>
#include <string>

#include "library/search_plugin.h"

namespace vcjuke {

// A new, not yet initialised plug-in of the kind named by `type`, or null
// when the kind is unknown.
std::shared_ptr<SearchPlugin> NewSearchPlugin(const std::string& type);

// Builds Global().Plugins from the plug-in sections of the configuration:
// logs "plugin Loading Plugin <name>" for each section and registers every
// section whose Type is known. A section without a Type loads nothing.
void LoadPlugins();

}  // namespace vcjuke
