// Loading, creating, registering and deleting a bot's instances, and their
// automatic start after a shutdown that found them running.
#include <filesystem>

#include "core/global_state.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "model/identity.h"
#include "store/global_db.h"
#include "util/child_process.h"
#include "util/crypto_util.h"
#include "util/oneshot_timer.h"

namespace vcjuke {

namespace {

int64_t autoStartDelayMs(const BotInstance& instance) {
    return 2500 * (instance.Screen + 1);
}

void autoPlayLastTrack(Bot& bot, BotInstance& instance) {
    if (!instance.HasRunTrack) return;
    std::shared_ptr<MediaInfo> item;
    {
        std::lock_guard lock(bot.Lock);
        auto it = bot.FileByHash.find(*instance.HasRunTrack);
        if (it != bot.FileByHash.end()) item = it->second;
    }
    if (item) {
        instance.Log(LOG_INFO, "Auto-Playing last track");
        instance.Play(item, nullptr);
    }
    instance.HasRunTrack.reset();
}

void autoStartInstance(const std::shared_ptr<Bot>& bot,
                       const std::shared_ptr<BotInstance>& instance) {
    if (instance->HasRunTrack) {
        instance->Logf(LOG_INFO, "Last track was %s, will auto-play soon",
                       instance->HasRunTrack->c_str());
        auto delay = std::chrono::milliseconds(autoStartDelayMs(*instance) + 2000);
        OneShotTimer::Start(delay, [bot, instance] { autoPlayLastTrack(*bot, *instance); });
    }
    if (!instance->StartupTrack.empty()) {
        // Spawn returns only when the client has quit: the track goes with
        // the greeting of the client instead.
        std::lock_guard lock(instance->SpawnLock);
        instance->StartupTrackAfterHello = instance->StartupTrack;
    }
    instance->Start();
    instance->StoreConfig();
}

}  // namespace

std::string Bot::CreateIdentity() {
    return GenId();
}

BotInitResult Bot::LoadInstances() {
    std::vector<BotEntry> rows;
    auto status = Database->Query("SELECT uuid, config FROM instances", {}, [&](const SqlRow& row) {
        rows.push_back(BotEntry{row.TextAt(0), row.BlobAt(1)});
    });
    if (!status) rows.clear();

    auto self = shared_from_this();
    std::shared_ptr<BotInstance> main;
    bool loaded_main = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i >= kMaxInstancesPerBot) break;
        if (LimitInstances > 0 && static_cast<int64_t>(i) >= LimitInstances) break;
        auto instance = std::make_shared<BotInstance>();
        instance->OwnerBot = self;
        instance->BotId = Id;
        if (auto error = jsonex::Unmarshal(rows[i].Config, *instance)) {
            Log(LOG_ERROR, "Could not load bot instance", rows[i].Id);
            continue;
        }
        // The row's key is the instance's identity; a document naming another
        // one would store into the wrong row.
        instance->Id = rows[i].Id;
        // The stored flag is taken before Init: a first-run client that Init
        // starts sets and clears HasRun on a thread of its own.
        const bool auto_start = instance->HasRun;
        instance->HasRun = false;
        if (auto error = instance->Init()) return {nullptr, std::move(error)};
        instance->Log(LOG_INFO, "Loaded");
        if (instance->MainInstance) {
            main = instance;
            loaded_main = true;
        }
        if (auto_start) {
            int64_t delay = autoStartDelayMs(*instance);
            LogLine(FormatText("Auto-Starting %s/%s in %lld ms...", Id.c_str(),
                               instance->Id.c_str(), static_cast<long long>(delay)));
            OneShotTimer::Start(std::chrono::milliseconds(delay),
                                [self, instance] { autoStartInstance(self, instance); });
        }
    }

    if (rows.empty()) {
        Log(LOG_INFO, "Creating default instance");
        auto instance = std::make_shared<BotInstance>();
        instance->OwnerBot = self;
        instance->BotId = Id;
        instance->Id = NewUuid();
        instance->Host = "127.0.0.1";
        instance->ServerHost = "127.0.0.1";
        instance->ServerPort = 9987;
        instance->Nick = "HW3MD-Demobot";
        instance->MainInstance = true;
        // A failed store is logged; the instance still runs for this process.
        CreateInstance(instance);
        if (auto error = instance->Init()) return {nullptr, std::move(error)};
        main = instance;
    }

    // Without a stored main instance (a fresh default one included) the
    // first registered instance becomes the main one.
    if (!loaded_main) {
        auto instances = InstanceList();
        if (!instances.empty()) {
            Log(LOG_INFO, "Promoting instance to main instance");
            main = instances.front();
            main->MainInstance = true;
            main->StoreConfig();
        }
    }
    return {main, std::nullopt};
}

std::optional<std::string> Bot::CreateInstance(const std::shared_ptr<BotInstance>& instance) {
    std::lock_guard instance_lock(instance->MutexInstance);
    size_t count = InstanceCount();
    if (LimitInstances > 0 && static_cast<int64_t>(count) >= LimitInstances)
        return std::string("Limit exceeded");
    if (count >= kMaxInstancesPerBot) return std::string("Limit exceeded");

    const std::string old_id = instance->Id;
    const std::string old_identity = instance->Identity;
    const auto old_owner = instance->OwnerBot;
    const std::string old_bot_id = instance->BotId;
    if (instance->Id.empty()) instance->Id = NewUuid();
    if (instance->Identity.empty()) instance->Identity = CreateIdentity();
    instance->OwnerBot = shared_from_this();
    instance->BotId = Id;
    auto restore = [&] {
        instance->Id = old_id;
        instance->Identity = old_identity;
        instance->OwnerBot = old_owner;
        instance->BotId = old_bot_id;
    };

    std::string document = instance->StoredDocument();
    auto now = std::chrono::system_clock::now();
    auto inserted = Database->Exec(
        "INSERT INTO instances (uuid, config, created, createdby, lastchange, lastchangeby) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {instance->Id, document, now, "", now, ""});
    if (!inserted || *inserted != 1) {
        Log(LOG_ERROR, "Could not store instance",
            inserted ? std::string(" (identifier taken)") : inserted.error().message);
        restore();
        return std::string("Could not store instance");
    }
    return std::nullopt;
}

void Bot::DeleteInstance(const std::shared_ptr<BotInstance>& instance) {
    // Stop takes MutexPlay, which comes before MutexInstance in the lock
    // order, so the client is stopped before the instance lock is taken.
    instance->Stop();
    instance->Kill(false);
    instance->DeinitMode();
    {
        std::lock_guard instance_lock(instance->MutexInstance);
        instance->Destroy = true;
        std::unique_lock lock(instances_lock_);
        instances_.erase(instance->Id);
    }
    // A client start under way when Destroy was set has by now either been
    // refused or registered its process (see Spawn): kill what started.
    if (auto client = instance->CurrentClientProcess()) client->Kill();
    instance->EndWebStream();
    if (!IsSafeId() || !IsCanonicalUuid(instance->Id)) return;
    std::error_code ec;
    std::filesystem::remove_all(HW3Dir() + "/" + instance->Id, ec);
    if (ec) Logf(LOG_WARN, "Could not remove HW-data: %s", ec.message().c_str());
}

std::optional<std::string> Bot::DeleteInstanceRow(const std::string& instance_id) {
    auto deleted = Database->Exec("DELETE FROM instances WHERE uuid = ?", {instance_id});
    if (!deleted) return deleted.error().message;
    if (*deleted != 1) return std::string("no such instance");
    return std::nullopt;
}

void Bot::RegisterInstance(const std::shared_ptr<BotInstance>& instance) {
    std::unique_lock lock(instances_lock_);
    instances_[instance->Id] = instance;
}

std::shared_ptr<BotInstance> Bot::FindInstance(const std::string& id) const {
    std::shared_lock lock(instances_lock_);
    auto it = instances_.find(id);
    return it == instances_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<BotInstance>> Bot::InstanceList() const {
    std::shared_lock lock(instances_lock_);
    std::vector<std::shared_ptr<BotInstance>> out;
    for (const auto& [id, instance] : instances_) out.push_back(instance);
    return out;
}

size_t Bot::InstanceCount() const {
    std::shared_lock lock(instances_lock_);
    return instances_.size();
}

}  // namespace vcjuke
