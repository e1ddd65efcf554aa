/*
 * Turns the plug-in sections of the configuration into usable plug-ins. The map is emptied first,
 * then each section that is a table with a known Type gets a new plug-in, which is initialised,
 * registered under the section name and then given its settings.
 */
#include "library/search_plugins.h"

#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "library/music_search.h"

namespace vcjuke {

std::shared_ptr<SearchPlugin> NewSearchPlugin(const std::string& type) {
    if (type == "GMusic") return std::make_shared<GMusicPlugin>();
    return nullptr;
}

void LoadPlugins() {
    auto& plugins = Global().Plugins;
    plugins.clear();
    auto sections = Config().Plugins.sections;
    if (!sections) return;
    for (auto&& [name, node] : *sections) {
        std::string section_name(name.str());
        LogLine("plugin", "Loading Plugin", section_name);
        const toml::table* section = node.as_table();
        // A plain value in place of a table has been logged by now, but loads nothing.
        if (!section) continue;
        // Each section's own Type decides; a section without one has none.
        std::string type = (*section)["Type"].value_or(std::string());
        auto plugin = NewSearchPlugin(type);
        if (!plugin) continue;
        plugin->Init();
        plugins[section_name] = plugin;
        plugin->Configure(*section);
    }
}

}  // namespace vcjuke
