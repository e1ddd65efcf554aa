/*
 * Counts failed logins and decides how long the next attempt must wait. The caller asks Check
 * before testing the password, then reports the outcome through Failed or Succeeded. Check reads
 * waits and counts refusals; only Failed makes keys and moves them to the newest end. The map owns
 * the entries while oldest_, newest_ and the links in each Slot chain them, so entries must be
 * erased through Forget or Clear. Helpers that touch the table expect mutex_ to be held.
 */
#include "api/login_throttle.h"

#include <algorithm>

#include "core/log.h"
#include "util/crypto_util.h"
#include "util/ip_network.h"

namespace vcjuke {

namespace {

// What the summary lines call a key.
std::string AddressName(std::string_view source) {
    return "address " + std::string(source);
}
// The typed name may be as long as the body: cut as every such text is.
std::string AccountName(std::string_view source, std::string_view bot, std::string_view name) {
    return "account " + std::string(bot) + "/" + LoggedRequestText(name) + " from " +
           std::string(source);
}

// Raw bytes, which may include NUL; the iterator constructor keeps them all.
std::string RandomSecret() {
    const std::vector<uint8_t> bytes = RandomBytes(32);
    return std::string(bytes.begin(), bytes.end());
}

std::int64_t WholeSecondsUntil(LoginThrottle::Clock::time_point until,
                               LoginThrottle::Clock::time_point now) {
    // Rounded up and at least 1: 200 ms left gives 1, 1.2 s gives 2. Check relies on this, as it
    // reads 0 as no wait.
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
    return std::max<std::int64_t>(left, 1);
}

}  // namespace

LoginThrottle::LoginThrottle(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)), secret_(RandomSecret()) {
    Clear();
}

// SHA-256 over the secret and the key's parts, cut to 128 bits: still far
// from any chance of two keys meeting. Addresses and bot identifiers hold
// no NUL byte and the name comes last, so the parts cannot run into each
// other.
LoginThrottle::KeyId LoginThrottle::KeyOf(std::string_view kind, std::string_view source,
                                          std::string_view bot, std::string_view name) const {
    std::string input = secret_;
    input.append(kind).append(1, '\0').append(source).append(1, '\0').append(bot);
    input.append(1, '\0').append(name);
    const std::vector<uint8_t> digest = Sha256(input);
    KeyId id;
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

void LoginThrottle::Reset(Limits limits, std::function<Clock::time_point()> now) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    now_ = std::move(now);
    Clear();
}

// Two keys a bucket on average: a lookup stays short, and the buckets of
// a full table take half of what they would.
void LoginThrottle::Clear() {
    keys_.clear();
    keys_.max_load_factor(2.0f);
    // Asks for a bucket array that fits the emptied table. The list ends must be reset as well,
    // since the nodes they pointed to are gone.
    keys_.rehash(0);
    oldest_ = newest_ = nullptr;
}

// Each neighbour takes over the entry's other link; where a neighbour is missing, the entry was an
// end and oldest_ or newest_ moves instead. The entry must be in the list: one with two null links
// would otherwise empty both ends.
void LoginThrottle::Unlink(Entry& entry) {
    Slot& slot = entry.second;
    (slot.older ? slot.older->second.newer : oldest_) = slot.newer;
    (slot.newer ? slot.newer->second.older : newest_) = slot.older;
    slot.older = slot.newer = nullptr;
}

void LoginThrottle::LinkNewest(Entry& entry) {
    entry.second.older = newest_;
    entry.second.newer = nullptr;
    (newest_ ? newest_->second.newer : oldest_) = &entry;
    newest_ = &entry;
}

void LoginThrottle::Forget(Entry& entry) {
    Unlink(entry);
    const KeyId id = entry.first;  // not a reference into the node erased
    keys_.erase(id);
}

// The wait must be over too, so limits with maxDelay above forgetAfter cannot cut a wait short.
bool LoginThrottle::Quiet(const Key& key, Clock::time_point now) const {
    return now >= key.waitUntil && now - key.lastFailure >= limits_.forgetAfter;
}

LoginThrottle::Entry& LoginThrottle::Lookup(const KeyId& id, Clock::time_point now) {
    auto [it, made] = keys_.try_emplace(id);
    Entry& entry = *it;
    if (!made) {
        Key& key = entry.second.key;
        if (key.failures > 0 && Quiet(key, now)) key = Key{};
        // An existing entry leaves its old place before LinkNewest overwrites its links, or its
        // neighbours would keep pointing at it. A new entry is not linked yet and must skip this.
        Unlink(entry);
    }
    LinkNewest(entry);
    return entry;
}

// With maxKeys at 100000 and two keys to come, the oldest go until 99998 remain, whether quiet or
// not.
void LoginThrottle::MakeRoom(std::size_t keys, Clock::time_point now) {
    // A few quiet keys a call, more than a call makes: a table left quiet
    // drains without one call paying for all of it.
    constexpr int kQuietKeysPerCall = 4;
    // The list runs by last failure, so the loop can stop at the first key that is not quiet.
    for (int i = 0; i < kQuietKeysPerCall && oldest_ && Quiet(oldest_->second.key, now); ++i) {
        Forget(*oldest_);
    }
    while (oldest_ && keys_.size() + keys > limits_.maxKeys) Forget(*oldest_);
}

std::optional<std::chrono::seconds> LoginThrottle::Check(std::string_view address,
                                                         std::string_view bot,
                                                         std::string_view name) {
    // Digests outside the lock: a name may be long.
    const std::string source = SourceOf(address);
    const KeyId ids[] = {KeyOf("address", source), KeyOf("account", source, bot, name)};
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    std::int64_t wait = 0;
    for (const KeyId& id : ids) {
        auto it = keys_.find(id);
        // An unknown key is not added here, so attempts alone do not grow the table.
        if (it == keys_.end()) continue;
        Key& key = it->second.key;
        if (now >= key.waitUntil) continue;
        // A refusal is only counted for the summary: it neither lengthens the wait nor moves the
        // key in the order. The caller gets the longer of the two waits.
        ++key.unreportedRefusals;
        wait = std::max(wait, WholeSecondsUntil(key.waitUntil, now));
    }
    if (wait == 0) return std::nullopt;
    return std::chrono::seconds(wait);
}

bool LoginThrottle::CountFailure(Key& key, int freeFailures, Clock::time_point now) {
    ++key.failures;
    key.lastFailure = now;
    // With 5 free failures, the sixth waits 1 s, the seventh 2 s, the eighth 4 s. The fifteenth
    // waits 512 s; the sixteenth would wait 1024 s and is cut to 900. The loop stops at the
    // ceiling, so more failures cannot overflow the delay.
    const int beyond = key.failures - freeFailures;
    if (beyond <= 0) return false;
    auto delay = limits_.firstDelay;
    for (int i = 1; i < beyond && delay < limits_.maxDelay; ++i) delay *= 2;
    key.waitUntil = now + std::min(delay, limits_.maxDelay);
    ++key.unreportedFailures;
    return true;
}

// Resets both counters, so the next line starts again from zero.
std::string LoginThrottle::Summary(std::string_view what, Key& key, Clock::time_point now) {
    std::string line = "Too many failed logins for " + std::string(what) + ": " +
                       std::to_string(key.unreportedFailures) + " failed and " +
                       std::to_string(key.unreportedRefusals) +
                       " refused attempts since the last report; next attempt in " +
                       std::to_string(WholeSecondsUntil(key.waitUntil, now)) + " s";
    key.unreportedFailures = key.unreportedRefusals = 0;
    return line;
}

LoginThrottle::FailureReport LoginThrottle::Failed(std::string_view address, std::string_view bot,
                                                   std::string_view name) {
    const std::string source = SourceOf(address);
    const KeyId addressId = KeyOf("address", source);
    const KeyId accountId = KeyOf("account", source, bot, name);
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    // Room for both keys is made before either look-up: doing it between them could erase the
    // entry byAddress refers to.
    MakeRoom(2, now);
    // References to entries stay valid while others are made.
    Key& byAddress = Lookup(addressId, now).second.key;
    Key& byAccount = Lookup(accountId, now).second.key;
    const bool addressBeyond = CountFailure(byAddress, limits_.freeFailuresPerAddress, now);
    const bool accountBeyond =
        CountFailure(byAccount, limits_.freeFailuresPerAccountAndAddress, now);
    FailureReport report;
    if (!addressBeyond && !accountBeyond) return report;
    report.logAttempt = false;
    const std::string addressName = AddressName(source);
    const std::string accountName = AccountName(source, bot, name);
    if (accountBeyond && addressBeyond) {
        report.summary =
            Summary(accountName, byAccount, now) + "; " + Summary(addressName, byAddress, now);
    } else if (accountBeyond) {
        report.summary = Summary(accountName, byAccount, now);
    } else {
        report.summary = Summary(addressName, byAddress, now);
    }
    return report;
}

void LoginThrottle::Succeeded(std::string_view address, std::string_view bot,
                              std::string_view name) {
    const KeyId id = KeyOf("account", SourceOf(address), bot, name);
    std::lock_guard lock(mutex_);
    auto it = keys_.find(id);
    if (it != keys_.end()) Forget(*it);
}

std::size_t LoginThrottle::StoredBytes() {
    std::lock_guard lock(mutex_);
    return keys_.size() * (sizeof(void*) + sizeof(Entry)) + keys_.bucket_count() * sizeof(void*);
}

// Made at the first call with the default limits; C++ makes that initialisation thread-safe.
LoginThrottle& SharedLoginThrottle() {
    static LoginThrottle throttle;
    return throttle;
}

std::string SourceOf(std::string_view address) {
    std::optional<IpAddress> ip = ParseIpAddress(address);
    if (!ip) return std::string(address);
    if (ip->IsV4()) return ip->Text();
    // Clears the last 8 of the 16 bytes, so 2001:db8:1:2::1 and 2001:db8:1:2:a:b:c:d both give
    // 2001:db8:1:2::/64.
    std::fill(ip->bytes.begin() + 8, ip->bytes.end(), 0);
    return ip->Text() + "/64";
}

std::string_view AddressWithoutPort(std::string_view remote) {
    if (remote.starts_with('[')) {
        // For "[::1]:80" the bracket closes at 4, so the three characters from 1 are the address.
        const auto close = remote.find(']');
        return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
    }
    const auto colon = remote.rfind(':');
    if (colon == std::string_view::npos || remote.find(':') != colon) return remote;
    return remote.substr(0, colon);
}

}  // namespace vcjuke
