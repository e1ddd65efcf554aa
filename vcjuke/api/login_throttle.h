// Limits on guessing passwords: failed logins are counted per client
// address and account (bot and user name), and per client address across
// all accounts. A few failures are free; each further failure makes that
// key wait before its next attempt, twice as long every time up to a
// ceiling. Attempts made while a key waits are refused without a password
// check (the route answers 429 with Retry-After). No count spans addresses:
// a stranger's failures never delay the owner's login from an address of
// their own. A success clears the count of the address and account; counts
// are forgotten after a quiet period, and the table never holds more than a
// bounded number of keys.
//
// Addresses: an IPv4 address (also written IPv4-mapped, "::ffff:a.b.c.d")
// counts on its own; an IPv6 address counts with its whole /64, as one host
// commonly holds a /64 and may send from any address in it. Text that is no
// address counts as it stands.
//
// Cost: a call takes time independent of the table's size, full or not.
// Keys are kept in the order of their last failure, so that the oldest
// makes room, and quiet ones are forgotten, without a look at the others.
//
// Memory: a key is stored as a digest of its address and account, so every
// key takes the same few bytes however long the typed name is (a login body
// may carry a name of many kilobytes); the full table of the route's limits
// takes a few MiB.
//
// Logging: the route logs each failure while both keys are within their
// free failures; beyond that Failed returns one summary line per waiting
// period instead (the failures and refusals since the last line), naming
// the user as LoggedRequestText (core/log.h) cuts it.
//
// Thread-safe. The clock is injectable so that tests need not wait; it must
// not run backwards.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vcjuke {

// The free failures, the waits and the size of a LoginThrottle.
struct LoginLimits {
    int freeFailuresPerAccountAndAddress = 5;  // one account from one address
    int freeFailuresPerAddress = 20;           // all accounts from one address
    std::chrono::seconds firstDelay{1};
    std::chrono::seconds maxDelay{15 * 60};
    std::chrono::seconds forgetAfter{60 * 60};
    std::size_t maxKeys = 100000;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    using Limits = LoginLimits;

    explicit LoginThrottle(Limits limits = {}, std::function<Clock::time_point()> now = Clock::now);

    // Replaces the limits and the clock and forgets every count.
    void Reset(Limits limits, std::function<Clock::time_point()> now = Clock::now);

    // Before the password is checked: the whole seconds left to wait when
    // the address, or the account (user `name` of `bot`) from this address,
    // waits (the attempt is then refused and counted for the next summary),
    // otherwise none.
    std::optional<std::chrono::seconds> Check(std::string_view address, std::string_view bot,
                                              std::string_view name);

    struct FailureReport {
        bool logAttempt = true;              // log this failure's own line
        std::optional<std::string> summary;  // log this line instead
    };
    FailureReport Failed(std::string_view address, std::string_view bot, std::string_view name);

    // Clears the count of the account from this address; the address keeps
    // its count across accounts, so that a login to an account of one's own
    // does not reset the guessing of others.
    void Succeeded(std::string_view address, std::string_view bot, std::string_view name);

    // The bytes the table holds: a node (link and entry) per key and the
    // bucket array; the allocator's own overhead is not counted.
    std::size_t StoredBytes();

private:
    // Who a key counts: a digest of its kind, address and account, keyed
    // with a secret of this throttle so that nobody can pick names that
    // crowd one bucket of the table.
    using KeyId = std::array<std::uint8_t, 16>;

    struct Key {
        int failures = 0;
        int unreportedFailures = 0;
        int unreportedRefusals = 0;
        Clock::time_point lastFailure{};
        Clock::time_point waitUntil{};
    };
    struct Slot;
    using Entry = std::pair<const KeyId, Slot>;
    // A key and its neighbours in the order of last failure.
    struct Slot {
        Key key;
        Entry* older = nullptr;
        Entry* newer = nullptr;
    };

    struct KeyIdHash {
        std::size_t operator()(const KeyId& id) const noexcept {
            std::size_t hash;
            std::memcpy(&hash, id.data(), sizeof hash);
            return hash;
        }
    };
    // `source` as SourceOf gives it.
    KeyId KeyOf(std::string_view kind, std::string_view source, std::string_view bot = {},
                std::string_view name = {}) const;

    // The key about to count a failure, made or reset after the quiet
    // period, and now the newest.
    Entry& Lookup(const KeyId& id, Clock::time_point now);
    bool Quiet(const Key& key, Clock::time_point now) const;
    // Counts a failure; true when the key is past its free failures.
    bool CountFailure(Key& key, int freeFailures, Clock::time_point now);
    std::string Summary(std::string_view what, Key& key, Clock::time_point now);
    // Forgets a few quiet keys among the oldest, then the oldest until
    // `keys` more fit (at most `keys`, as the table never holds more than
    // its limit).
    void MakeRoom(std::size_t keys, Clock::time_point now);
    void Forget(Entry& entry);
    void Unlink(Entry& entry);
    void LinkNewest(Entry& entry);
    void Clear();

    std::mutex mutex_;
    Limits limits_;
    std::function<Clock::time_point()> now_;
    const std::string secret_;
    std::unordered_map<KeyId, Slot, KeyIdHash> keys_;
    // Ends of the order of last failure.
    Entry* oldest_ = nullptr;
    Entry* newest_ = nullptr;
};

// The throttle of the login route.
LoginThrottle& SharedLoginThrottle();

// What `address` counts as: an IPv4 address as itself ("10.0.0.1", also
// for "::ffff:10.0.0.1"), an IPv6 address as its /64 ("2001:db8:1:2::/64"),
// anything else as it stands.
std::string SourceOf(std::string_view address);

// The address part of "host:port" or "[v6]:port" (the text itself when it
// has no port).
std::string_view AddressWithoutPort(std::string_view remote);

}  // namespace vcjuke
