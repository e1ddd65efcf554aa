// The internet radio directory: loaded once per process start into an
// in-memory station table that the station search reads.
//
// The directory comes from the cache file data/radio.json when it exists,
// else from the directory service (GET <RadioDirectoryUrl()>/yp.xml, an
// Icecast directory XML whose root holds one "entry" element per station).
// A fetched directory is written to the cache file only when the service
// answered 200 with at least one station, so a bad answer is fetched again
// at the next start. Every failure ends the load with one process-log line
// and leaves the station search empty for the life of the process.
//
// Thread-safety: UpdateRadio runs alone on its thread; SearchStations may
// run on any number of threads at any time. RadioLoaded() turns true only
// after the table is complete.
#pragma once

#include <string>
#include <vector>

#include "jsonex/jsonex.h"

namespace vcjuke {

struct RadioStationXML {
    std::string ServerName;
    std::string ListenUrl;
    std::string ServerType;
    std::string Genre;
    std::string CurrentSong;
    std::string BitRate;

    static jsonex::Fields JsonFields() {
        using S = RadioStationXML;
        return {
            jsonex::Field("ServerName", &S::ServerName, "n"),
            jsonex::Field("ListenUrl", &S::ListenUrl, "u"),
            jsonex::Field("ServerType", &S::ServerType, "t"),
            jsonex::Field("Genre", &S::Genre, "g"),
            jsonex::Field("CurrentSong", &S::CurrentSong, "c"),
            jsonex::Field("BitRate", &S::BitRate, "b"),
        };
    }
};

// The directory as fetched and as kept in the cache file ({"e": [...]}).
struct RadioDirectoryXML {
    std::vector<RadioStationXML> Entries;

    static jsonex::Fields JsonFields() {
        return {jsonex::Field("Entries", &RadioDirectoryXML::Entries, "e")};
    }
};

// One row of the station search.
struct RadioResponse {
    std::string Name;
    std::string Url;
    std::string Genre;
    std::string Bitrate;

    static jsonex::Fields JsonFields() {
        using R = RadioResponse;
        return {
            jsonex::Field("Name", &R::Name, "n"),
            jsonex::Field("Url", &R::Url, "u"),
            jsonex::Field("Genre", &R::Genre, "g"),
            jsonex::Field("Bitrate", &R::Bitrate, "b"),
        };
    }
};

// Decodes the directory XML; false when it is not well-formed XML. Missing
// elements of an entry give empty texts.
bool DecodeRadioDirectoryXml(const std::string& xml, RadioDirectoryXML* directory);

// Where the directory service is: a build-time setting; test builds honour
// the environment variable VCJUKE_TEST_RADIO_DIRECTORY_URL over it.
std::string RadioDirectoryUrl();

// Loads the directory and fills the station table. Runs once per process
// start, on a thread of its own (tests may run it again).
void UpdateRadio();

// Whether the station table has been filled.
bool RadioLoaded();

// At most 50 stations whose name or genre contains `query` (SQL LIKE: "%"
// and "_" keep their meaning, ASCII letters match in any case), ordered by
// name; empty before the table is loaded or on a query error.
std::vector<RadioResponse> SearchStations(const std::string& query);

}  // namespace vcjuke
