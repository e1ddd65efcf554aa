/*
 * Holds a fixed set of client settings and writes them into a client's SQLite database. The set is
 * built on first use and shared by later calls. The writer opens the database, begins one
 * transaction, replaces the rows key by key and commits at the end. Problems are passed to the
 * caller's log function, and only a failure to open or begin stops the work.
 */
#include "clientlink/client_settings.h"

#include "core/log.h"
#include "store/db.h"

namespace vcjuke {

namespace {

// Packs several settings into one database value: "a=1" and "b=2" become two lines with a line
// feed between them and none at the end.
std::string lines(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) {
        if (!out.empty()) out += '\n';
        out += part;
    }
    return out;
}

// The table names are views of string literals, which live as long as the program, so the tables
// can be copied or moved freely. The severity reflects how much a lost row matters: a warning for
// Application and Profiles, a debug line for the rest.
std::vector<ClientSettingsTable> makeTables() {
    return {
        {"Application",
         LOG_WARN,
         {{"ActivateMicCheckBox", "0"},
          {"AdvancedPermissions", "0"},
          {"AlwaysShowServersTabBar", "0"},
          {"AnimateAvatars", "0"},
          {"AnimateImages", "0"},
          {"AutosubscribeAll", "1"},
          {"AwayMessageBesideNickName", "1"},
          {"CommanderIconAsLamp", "1"},
          {"EnableCountryFlags", "0"},
          {"EnableOverwolfIcons", "1"},
          {"HotkeyProfile", "Standard"},
          {"IconPack", "default"},
          {"Language", "en_US"},
          {"NewIconPackShown", "1"},
          {"QtStyle", "-1"},
          {"QtStyleSheet", "default"},
          {"ReconnectAfterStandby", "1"},
          {"ShowInMenuBar", "0"},
          {"SortClientsAfterChannels", "0"},
          {"ToolBarVisible", "1"},
          {"TreeExpandAll", "1"},
          {"TreeExpandLevel", "0"},
          {"UpdateNickInBookmark", "0"},
          {"WarnTalkMuted", "0"},
          {"WindowOpacity", "100"}}},
        {"Profiles",
         LOG_WARN,
         {{"DefaultCaptureProfile", "Standard"},
          {"DefaultPlaybackProfile", "Standard"},
          {"Capture/Standard", lines({"DeviceDisplayName=Pipe2HW Default Audio Device",
                                      "Device=Pipe2HW", "Mode=custom"})},
          {"Capture/Standard/PreProcessing",
           lines({"continous_transmission=true", "echo_reduction_db=10", "echo_reduction=false",
                  "agc=false", "voiceactivation_level=0", "denoise=false", "vad=false",
                  "echo_cancellation=false", "delay_ptt_msecs=300", "vad_over_ptt=false",
                  "delay_ptt=false"})},
          {"Playback/Standard",
           lines({"DeviceDisplayName=Pipe2HW Default Audio Device", "VolumeFactorWaveDb=-17",
                  "PlayMicClicksOnOwn=false", "VolumeModifier=0",
                  "PlaybackMonoOverCenterSpeaker=false", "MonoSoundExpansion=2", "Device=Pipe2HW",
                  "PlayMicClicksOnOthers=false", "Mode=custom"})}}},
        {"Notifications", LOG_DEBUG, {{"SoundPack", "nosounds"}, {"NotifyWhichSounds", "2"}}},
        {"General", LOG_DEBUG, {{"LastUpdateCheck", "2017-01-01T00:00:01.337"}}},
        {"News",
         LOG_DEBUG,
         {{"NewsVersion", "1337"},
          {"NewsClosed", "1"},
          {"NewsText", "Bibbedeebobbedeeboo. That's right."}}},
    };
}

}  // namespace

const std::vector<ClientSettingsTable>& ClientSettingsTables() {
    // Initialised once even when several threads arrive together, and constant afterwards, so the
    // returned reference can be read without a lock until the program exits.
    static const std::vector<ClientSettingsTable> tables = makeTables();
    return tables;
}

// The log function must hold a callable, since an empty std::function throws as soon as a failure
// is reported.
bool WriteClientSettings(const std::string& path, int64_t unix_time, const ClientSettingsLog& log) {
    auto opened = DB::Open(path);
    if (!opened) {
        log(LOG_ERROR, "Error: Could not open SQLiteDB", opened.error().message);
        return false;
    }
    // Declared before the transaction, so the transaction is destroyed first, while its database
    // is still open.
    std::unique_ptr<DB> db = std::move(*opened);
    auto transaction = db->Begin();
    if (!transaction) {
        log(LOG_WARN, "Could not begin transaction", "");
        return false;
    }
    for (const ClientSettingsTable& table : ClientSettingsTables()) {
        const std::string name(table.table);
        // The table names are constants of this file, never outside input.
        const std::string remove = "DELETE FROM " + name + " WHERE key LIKE ?";
        // Placeholders can stand for values but not for table names, so the name is joined into
        // the statement while key, value and time are bound.
        const std::string insert =
            "INSERT INTO " + name + " (timestamp, key, value) VALUES (?, ?, ?)";
        for (const auto& [key, value] : table.rows) {
            // LIKE treats "%" and "_" in a key as wildcards. The present keys contain neither, so
            // each matches only itself, ignoring ASCII case: "Capture/Standard" leaves
            // "Capture/Standard/PreProcessing" alone. A new key with an underscore could delete
            // other rows too.
            auto removed = transaction->Exec(remove, {key});
            if (!removed) {
                log(table.severity, "Could not delete from " + name, removed.error().message);
            }
            // Tried even when the delete failed, so one bad statement does not cost the row its
            // new value.
            auto inserted = transaction->Exec(insert, {unix_time, key, value});
            if (!inserted) {
                log(table.severity, "Could not insert into " + name + "-Table",
                    inserted.error().message);
            }
        }
    }
    auto committed = transaction->Commit();
    if (!committed) log(LOG_WARN, "Could not commit settings", committed.error().message);
    // Failed rows or a failed commit do not show in the result; a caller that cares has to watch
    // the log function.
    return true;
}

}  // namespace vcjuke
