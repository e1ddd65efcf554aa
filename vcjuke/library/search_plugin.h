// The interface of the search plug-ins configured in the [Plugins.<name>]
// sections of config.ini (see search_plugins.h for their loading), and the
// hits they find. Plug-ins are made once at start and kept by section name
// in Global().Plugins.
//
// Thread-safety: after Init and Configure a plug-in is only read; DecryptUrl
// and GetSearchResult may run on any number of threads at once.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jsonex/jsonex.h"

namespace vcjuke {

// One search hit. The search route labels it with the plug-in's section
// name; `Url` is sealed, so only this process can turn it back into the
// stream address (DecryptUrl).
struct PluginSearchResult {
    std::optional<std::string> PluginName;
    std::optional<std::string> Title;
    std::optional<std::string> Artist;
    std::optional<int64_t> Length;  // seconds
    int64_t Type = 0;
    std::string Url;

    static jsonex::Fields JsonFields() {
        using R = PluginSearchResult;
        return {
            jsonex::Field("PluginName", &R::PluginName, "plugin"),
            jsonex::Field("Title", &R::Title, "title"),
            jsonex::Field("Artist", &R::Artist, "artist"),
            jsonex::Field("Length", &R::Length, "len"),
            jsonex::Field("Type", &R::Type, "type"),
            jsonex::Field("Url", &R::Url, "url"),
        };
    }
};

// The hits of one search, or the error that prevented it.
struct PluginSearch {
    std::vector<PluginSearchResult> results;
    std::optional<std::string> error;
};

class SearchPlugin {
public:
    virtual ~SearchPlugin() = default;
    // The plain stream address of a sealed URL made by this plug-in in this
    // process, or empty text when `sealed` is not such a URL.
    virtual std::string DecryptUrl(const std::string& sealed) const = 0;
    virtual std::string GetPluginName() const = 0;
    // Asks the plug-in's service for `query`; blocks for the request.
    virtual PluginSearch GetSearchResult(const std::string& query) const = 0;
    // Prepares the plug-in; runs before its settings are applied.
    virtual void Init() = 0;
    // Applies the keys of the plug-in's section (unknown keys are ignored).
    virtual void Configure(const toml::table& section) = 0;
};

}  // namespace vcjuke
