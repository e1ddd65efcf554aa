// Cost of adding one entry to a playlist that holds 99, 999 or 9,999 entries
// already (the last reaches the cap of 10,000): the entry is appended in
// memory and stored in the bot's SQLite database in a real file. The store
// writes the new row only, so the cost should not grow with the list.
//
// Each added entry is taken out again, untimed, so that every iteration adds
// to a list of the same length.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/global_state.h"
#include "instance/bot.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "model/user.h"
#include "util/crypto_util.h"

namespace {

using vcjuke::Bot;
using vcjuke::Playlist;

// A base directory of its own, removed at the end.
class TempBase {
public:
    TempBase() {
        std::string templ = (std::filesystem::temp_directory_path() / "playlist-bench-XXXXXX");
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
        path_ = templ;
        for (const char* sub : {"/data", "/data/db", "/data/hw3", "/data/store"})
            std::filesystem::create_directories(path_ + sub);
    }
    ~TempBase() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void BM_AddOneEntry(benchmark::State& state) {
    const auto entries = static_cast<size_t>(state.range(0));
    TempBase base;
    vcjuke::Global().Path = base.path();
    auto bot = std::make_shared<Bot>();
    bot->Id = vcjuke::NewUuid();
    if (!bot->Init(true).ok()) throw std::runtime_error("bot database");
    const vcjuke::User user;
    if (!bot->AddUrl("http://127.0.0.1/track", "track", "", user)) throw std::runtime_error("item");
    const std::string item = bot->FilesSnapshot().back()->UUID;

    auto playlist = std::make_shared<Playlist>();
    playlist->UUID = vcjuke::NewUuid();
    playlist->Name = "bench";
    if (!bot->RegisterPlaylist(playlist, user)) throw std::runtime_error("playlist");
    {
        std::lock_guard lock(playlist->Lock);
        playlist->Entries.assign(entries, item);
    }
    if (!bot->SavePlaylist(*playlist)) throw std::runtime_error("store");

    for (auto _ : state) {
        if (!bot->AddToPlaylist(playlist->UUID, item).ok) {
            state.SkipWithError("add refused");
            break;
        }
        state.PauseTiming();
        bot->PlaylistRemoveByIndex(*playlist, static_cast<int64_t>(entries));
        bot->SavePlaylist(*playlist);
        state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(entries + 1);
    bot.reset();
}
BENCHMARK(BM_AddOneEntry)
    ->Arg(99)
    ->Arg(999)
    ->Arg(vcjuke::kMaxPlaylistEntries - 1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
