#include "api/login_throttle.h"

#include <algorithm>

#include "util/crypto_util.h"

namespace vcjuke {

namespace {

// What the summary lines call a key.
std::string AddressName(std::string_view address) {
    return "address " + std::string(address);
}
std::string AccountName(std::string_view address, std::string_view account) {
    return "account " + std::string(account) + " from " + std::string(address);
}

std::string RandomSecret() {
    const std::vector<uint8_t> bytes = RandomBytes(32);
    return std::string(bytes.begin(), bytes.end());
}

std::int64_t WholeSecondsUntil(LoginThrottle::Clock::time_point until,
                               LoginThrottle::Clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
    return std::max<std::int64_t>(left, 1);
}

}  // namespace

LoginThrottle::LoginThrottle(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)), secret_(RandomSecret()) {}

// SHA-256 over the secret and the key's parts, cut to 128 bits: still far
// from any chance of two keys meeting. An address holds no NUL byte, so the
// parts cannot run into each other.
LoginThrottle::KeyId LoginThrottle::KeyOf(std::string_view kind, std::string_view address,
                                          std::string_view account) const {
    std::string input = secret_;
    input.append(kind).append(1, '\0').append(address).append(1, '\0').append(account);
    const std::vector<uint8_t> digest = Sha256(input);
    KeyId id;
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

void LoginThrottle::Reset(Limits limits, std::function<Clock::time_point()> now) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    now_ = std::move(now);
    keys_.clear();
}

LoginThrottle::Key& LoginThrottle::Lookup(const KeyId& id, Clock::time_point now) {
    auto it = keys_.find(id);
    if (it == keys_.end()) it = keys_.emplace(id, Key{}).first;
    Key& key = it->second;
    if (key.failures > 0 && now >= key.waitUntil && now - key.lastFailure >= limits_.forgetAfter) {
        key = Key{};
    }
    return key;
}

void LoginThrottle::MakeRoom(std::size_t keys, Clock::time_point now) {
    if (keys_.size() + keys <= limits_.maxKeys) return;
    std::erase_if(keys_, [&](const auto& entry) {
        return now >= entry.second.waitUntil &&
               now - entry.second.lastFailure >= limits_.forgetAfter;
    });
    // Still full of recent keys: the oldest failures make room.
    while (!keys_.empty() && keys_.size() + keys > limits_.maxKeys) {
        keys_.erase(std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        }));
    }
}

std::optional<std::chrono::seconds> LoginThrottle::Check(std::string_view address,
                                                         std::string_view account) {
    // Digests outside the lock: a name may be long.
    const KeyId ids[] = {KeyOf("address", address), KeyOf("account", address, account)};
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    std::int64_t wait = 0;
    for (const KeyId& id : ids) {
        auto it = keys_.find(id);
        if (it == keys_.end() || now >= it->second.waitUntil) continue;
        ++it->second.unreportedRefusals;
        wait = std::max(wait, WholeSecondsUntil(it->second.waitUntil, now));
    }
    if (wait == 0) return std::nullopt;
    return std::chrono::seconds(wait);
}

bool LoginThrottle::CountFailure(Key& key, int freeFailures, Clock::time_point now) {
    ++key.failures;
    key.lastFailure = now;
    const int beyond = key.failures - freeFailures;
    if (beyond <= 0) return false;
    auto delay = limits_.firstDelay;
    for (int i = 1; i < beyond && delay < limits_.maxDelay; ++i) delay *= 2;
    key.waitUntil = now + std::min(delay, limits_.maxDelay);
    ++key.unreportedFailures;
    return true;
}

std::string LoginThrottle::Summary(std::string_view what, Key& key, Clock::time_point now) {
    std::string line = "Too many failed logins for " + std::string(what) + ": " +
                       std::to_string(key.unreportedFailures) + " failed and " +
                       std::to_string(key.unreportedRefusals) +
                       " refused attempts since the last report; next attempt in " +
                       std::to_string(WholeSecondsUntil(key.waitUntil, now)) + " s";
    key.unreportedFailures = key.unreportedRefusals = 0;
    return line;
}

LoginThrottle::FailureReport LoginThrottle::Failed(std::string_view address,
                                                   std::string_view account) {
    const KeyId addressId = KeyOf("address", address);
    const KeyId accountId = KeyOf("account", address, account);
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    MakeRoom(2, now);
    Key& byAddress = Lookup(addressId, now);
    Key& byAccount = Lookup(accountId, now);
    const bool addressBeyond = CountFailure(byAddress, limits_.freeFailuresPerAddress, now);
    const bool accountBeyond =
        CountFailure(byAccount, limits_.freeFailuresPerAccountAndAddress, now);
    FailureReport report;
    if (!addressBeyond && !accountBeyond) return report;
    report.logAttempt = false;
    const std::string addressName = AddressName(address);
    const std::string accountName = AccountName(address, account);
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

void LoginThrottle::Succeeded(std::string_view address, std::string_view account) {
    const KeyId id = KeyOf("account", address, account);
    std::lock_guard lock(mutex_);
    keys_.erase(id);
}

std::size_t LoginThrottle::StoredBytes() {
    std::lock_guard lock(mutex_);
    using Entry = decltype(keys_)::value_type;
    return keys_.size() * (sizeof(void*) + sizeof(Entry)) + keys_.bucket_count() * sizeof(void*);
}

LoginThrottle& SharedLoginThrottle() {
    static LoginThrottle throttle;
    return throttle;
}

std::string_view AddressWithoutPort(std::string_view remote) {
    if (remote.starts_with('[')) {
        const auto close = remote.find(']');
        return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
    }
    const auto colon = remote.rfind(':');
    if (colon == std::string_view::npos || remote.find(':') != colon) return remote;
    return remote.substr(0, colon);
}

}  // namespace vcjuke
