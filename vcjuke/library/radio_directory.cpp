#include "library/radio_directory.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pugixml.hpp>

#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "store/db.h"
#include "util/atomic_file.h"
#include "util/plugin_http_client.h"
#include "util/whole_file.h"

#ifndef VCJUKE_RADIO_DIRECTORY_URL
#error "VCJUKE_RADIO_DIRECTORY_URL must name the radio directory service"
#endif

namespace vcjuke {

namespace {

// The directory holds thousands of stations: a few MiB of XML.
constexpr size_t kMaxDirectoryBytes = 64 * 1024 * 1024;
// A service that stops sending must not hold the loader forever; one that
// keeps sending, however slowly, is waited for.
constexpr std::chrono::seconds kDirectoryIdleTimeout{60};
constexpr const char* kSearchSql =
    "SELECT name, url, genre, bitrate FROM stations WHERE name LIKE ? OR genre like ? ORDER BY "
    "name LIMIT 50";

// The station table. `radioDatabase` is replaced only by a new load, which
// clears `radioLoaded` first; readers copy the pointer under the mutex.
std::mutex radioMutex;
std::shared_ptr<DB> radioDatabase;
std::atomic<bool> radioLoaded{false};

std::string cachePath() {
    return BasePath() + "/data/radio.json";
}

// The element's own text (its text and CDATA children), as the directory
// writes it.
std::string childText(const pugi::xml_node& entry, const char* name) {
    std::string text;
    for (const pugi::xml_node& part : entry.child(name).children())
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata)
            text += part.value();
    return text;
}

// Fills the directory from the cache file or the service; false (after its
// log line) when the load must stop.
bool loadDirectory(RadioDirectoryXML* directory) {
    const std::string path = cachePath();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::optional<std::string> text = ReadWholeFile(path, kMaxDirectoryBytes);
        if (!text) {
            LogLine("Could not open RadioStation file");
            return false;
        }
        if (jsonex::Unmarshal(*text, *directory)) {
            LogLine("Could not decode RadioStation file");
            return false;
        }
        return true;
    }

    LogLine("Could not find RadioStation-Data, updating...");
    HttpRequest request;
    request.url = RadioDirectoryUrl() + "/yp.xml";
    request.follow_redirects = true;
    request.idle_timeout = kDirectoryIdleTimeout;
    request.max_response_bytes = kMaxDirectoryBytes;
    HttpResult reply = PluginHttpClient().Perform(request);
    if (!reply.ok()) {
        LogLine(reply.failure.kind == HttpFailureKind::kInvalidRequest
                    ? "Could not start request; E01501"
                    : "Could not start request; E01502");
        return false;
    }
    if (!DecodeRadioDirectoryXml(reply.response->body, directory)) {
        LogLine("Could not decode station data; E01503");
        return false;
    }
    Print("tracks", directory->Entries.size());

    // Only a real directory is kept: an error page or an empty answer would
    // otherwise stand in for the directory at every later start.
    if (reply.response->status != 200 || directory->Entries.empty()) return true;
    jsonex::Marshaled json = jsonex::MarshalStandard(*directory);
    if (json.error) {
        LogLine("Could not marshal radio stations");
        return false;
    }
    (void)WriteFileAtomically(path, json.text, 0644);
    return true;
}

}  // namespace

bool DecodeRadioDirectoryXml(const std::string& xml, RadioDirectoryXML* directory) {
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8))
        return false;
    const pugi::xml_node root = document.document_element();
    if (!root) return false;
    directory->Entries.clear();
    for (const pugi::xml_node& entry : root.children("entry")) {
        RadioStationXML station;
        station.ServerName = childText(entry, "server_name");
        station.ListenUrl = childText(entry, "listen_url");
        station.ServerType = childText(entry, "server_type");
        station.Genre = childText(entry, "genre");
        station.CurrentSong = childText(entry, "current_song");
        station.BitRate = childText(entry, "bitrate");
        directory->Entries.push_back(std::move(station));
    }
    return true;
}

std::string RadioDirectoryUrl() {
#ifdef VCJUKE_TEST_OVERRIDES
    if (const char* url = std::getenv("VCJUKE_TEST_RADIO_DIRECTORY_URL"); url && *url) return url;
#endif
    return VCJUKE_RADIO_DIRECTORY_URL;
}

void UpdateRadio() {
    radioLoaded = false;
    RadioDirectoryXML directory;
    if (!loadDirectory(&directory)) return;
    LogLine("RadioStation data loaded");

    auto opened = DB::OpenUri("file::memory:");
    if (!opened) {
        LogLine("Could not create RadioStation database");
        return;
    }
    std::shared_ptr<DB> db = std::move(*opened);
    {
        auto transaction = db->Begin();
        if (!transaction) {
            LogLine("Could not begin transaction");
            return;
        }
        for (const char* sql :
             {"CREATE TABLE IF NOT EXISTS stations (name STRING NOT NULL, url STRING NOT NULL "
              "PRIMARY KEY ON CONFLICT IGNORE, genre STRING NOT NULL, bitrate STRING NOT NULL)",
              "CREATE INDEX IF NOT EXISTS stationname ON stations (name)",
              "CREATE INDEX IF NOT EXISTS stationgenre ON stations (genre)"}) {
            if (!transaction->Exec(sql)) return;
        }
        for (const RadioStationXML& station : directory.Entries) {
            // A station the table refuses is left out; the others still load.
            (void)transaction->Exec(
                "INSERT INTO stations (name, url, genre, bitrate) VALUES (?, ?, ?, ?)",
                {station.ServerName, station.ListenUrl, station.Genre, station.BitRate});
        }
        if (!transaction->Commit()) LogLine("Could not flush stations to database");
    }
    {
        std::lock_guard lock(radioMutex);
        radioDatabase = std::move(db);
    }
    LogLine("Imported radio stations");
    radioLoaded = true;
}

bool RadioLoaded() {
    return radioLoaded;
}

std::vector<RadioResponse> SearchStations(const std::string& query) {
    std::vector<RadioResponse> rows;
    if (!radioLoaded) return rows;
    std::shared_ptr<DB> db;
    {
        std::lock_guard lock(radioMutex);
        db = radioDatabase;
    }
    if (!db) return rows;
    const std::string pattern = "%" + query + "%";
    auto status = db->Query(kSearchSql, {pattern, pattern}, [&](const SqlRow& row) {
        rows.push_back({row.TextAt(0), row.TextAt(1), row.TextAt(2), row.TextAt(3)});
    });
    if (!status) rows.clear();
    return rows;
}

}  // namespace vcjuke
