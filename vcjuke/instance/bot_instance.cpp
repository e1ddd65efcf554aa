/*
 * Sets up one playback instance of a bot and keeps its queue, its stored settings and its count of
 * actions. The queue is a shared vector under QueueLock, and the methods that change its content
 * raise QueueVersion under the same lock. Init must run on an instance owned by a shared_ptr when
 * its bot is alive, since it registers itself there. The action counters have a lock of their own.
 */
#include "instance/bot_instance.h"

#include "core/config.h"
#include "core/global_state.h"
#include "instance/bot.h"
#include "playback/mix_loop.h"
#include "playback/mixer_host.h"

namespace vcjuke {

BotInstance::BotInstance() = default;

BotInstance::~BotInstance() {
    // The loop calls back into this instance: it must end before any member goes.
    if (mixer_) mixer_->Shutdown();
}

std::optional<std::string> BotInstance::Init() {
    // The bot is held weakly and may be gone; then no identity is made and the instance is not
    // registered.
    auto bot = OwnerBot.lock();
    auto numbers = Global().TakeScreenAndPort();
    Screen = numbers.screen;
    Port = numbers.port;
    Destroy = false;
    // A stored 0 counts as not set here and for Volume below, so both start at 50.
    if (DuckingVolume == 0) DuckingVolume = 50;
    Recent.emplace();
    Recent->reserve(100);
    {
        std::lock_guard lock(QueueLock);
        Queue = std::make_shared<std::vector<std::string>>();
    }
    {
        std::lock_guard lock(RulesLock);
        Rules.clear();
    }
    rlog_.Reset();
    hwlog_.Reset();
    MemUsage = 0;
    if (Identity.empty() && bot) Identity = bot->CreateIdentity();
    if (Volume == 0) Volume = 50;

    // On an error the instance is left out of the bot's map, with neither web stream nor sound set
    // up.
    if (auto error = InitMode()) return error;
    InitWebStream();
    InitSound();
    // Registered last, once its threads run.
    if (bot) bot->RegisterInstance(shared_from_this());
    return std::nullopt;
}

std::string BotInstance::StoredDocument() {
    std::lock_guard lock(QueueLock);
    // Invalid UTF-8 in a setting is replaced rather than failing the store;
    // nothing in the document can fail to encode.
    return jsonex::MarshalStandard(*this).text;
}

bool BotInstance::StoreConfig() {
    // Held over both the encoding and the UPDATE, so that of two concurrent saves an older
    // document cannot overwrite a newer one. StoredDocument takes QueueLock inside it and releases
    // it before the database is used.
    std::lock_guard store_lock(store_mutex_);
    auto bot = OwnerBot.lock();
    if (!bot || !bot->Database) {
        Log(LOG_ERROR, "Could not store config");
        return false;
    }
    std::string document = StoredDocument();
    auto updated = bot->Database->Exec(
        "UPDATE instances SET config = ?, lastchange = ?, lastchangeby = ? WHERE uuid = ?",
        {document, std::chrono::system_clock::now(), "", Id});
    // An UPDATE that matches no row succeeds with a count of 0, which means the instance has no
    // stored row, so it is a failure too.
    if (!updated || *updated != 1) {
        Log(LOG_ERROR, "Could not store config");
        return false;
    }
    return true;
}

bool BotInstance::AddToQueue(const std::string& media_id) {
    bool has_queue = false;
    {
        std::lock_guard lock(QueueLock);
        has_queue = Queue != nullptr;
        if (has_queue) {
            // The queue may hold one more than kQueueCap: with a cap of 10, an eleventh entry is
            // taken and a twelfth refused. SetQueue cuts its list to the same length.
            if (Queue->size() > kQueueCap) return false;
            Queue->push_back(media_id);
            ++QueueVersion;
        }
    }
    if (!has_queue) {
        Log(LOG_ERROR, "Queue not an array. Should not have happened.");
        return false;
    }
    // QueueLock is released: playback takes it again.
    if (!Playing) PlayQueueNext();
    return true;
}

// Unlike AddToQueue, this does not start playback when nothing is playing.
bool BotInstance::PrependToQueue(const std::string& media_id) {
    std::lock_guard lock(QueueLock);
    if (!Queue || Queue->size() > kQueueCap) return false;
    Queue->insert(Queue->begin(), media_id);
    ++QueueVersion;
    return true;
}

void BotInstance::SetQueue(const std::vector<std::string>& list) {
    // Copied before the lock is taken, so a long list does not hold up other users of the queue.
    auto copy = std::make_shared<std::vector<std::string>>(
        list.begin(),
        list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), kQueueCap + 1)));
    std::lock_guard lock(QueueLock);
    ++QueueVersion;
    Queue = std::move(copy);
}

void BotInstance::ClearQueue() {
    std::lock_guard lock(QueueLock);
    Queue = std::make_shared<std::vector<std::string>>();
    ++QueueVersion;
}

std::vector<std::string> BotInstance::QueueSnapshot() {
    std::lock_guard lock(QueueLock);
    return Queue ? *Queue : std::vector<std::string>{};
}

bool BotInstance::AccountAction() {
    int64_t limit = Config().InstanceActionLimit;
    if (limit == 0) limit = 6;
    std::lock_guard lock(action_lock_);
    // With the default limit of 6, counts 0 to 6 pass, which gives seven actions before the next
    // is refused.
    if (action_count_ > limit) return false;
    ++action_count_;
    return true;
}

void BotInstance::RefillActionQuota() {
    std::lock_guard lock(action_lock_);
    // While refills are held the count stays; ResetActionCount clears it regardless.
    if (!action_refills_held_) action_count_ = 0;
}

void BotInstance::ResetActionCount() {
    std::lock_guard lock(action_lock_);
    action_count_ = 0;
}

// Ending the hold does not clear the count by itself; the next refill does.
void BotInstance::HoldActionRefills(bool hold) {
    std::lock_guard lock(action_lock_);
    action_refills_held_ = hold;
}

// Only raises the Dirty flag; no volume is changed here, and the result is always true.
bool BotInstance::UpdateVolume() {
    Dirty = true;
    return true;
}

void BotInstance::StartLogs() {
    rlog_.Reset();
    hwlog_.Reset();
}

}  // namespace vcjuke
