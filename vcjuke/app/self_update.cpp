/*
 * Carries out self-update runs and reports their outcome. A run needs a signing key, fetches the
 * version list while sending the usage header, and then lets Update::Do install from that list;
 * the first error ends the run and is both logged and returned. Update takes no lock itself, so
 * callers that may overlap have to go through UpdateExclusively, as the ticker does.
 */
#include "app/self_update.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "util/crypto_util.h"
#include "util/encodings.h"

#ifndef VCJUKE_RELEASE_HOST
#define VCJUKE_RELEASE_HOST "updates.melodrift.invalid"
#endif
#ifndef VCJUKE_RELEASE_KEY
#define VCJUKE_RELEASE_KEY ""
#endif

namespace vcjuke::update {

namespace {

// Held for a whole run, downloads included: a second caller waits that long and then makes a run
// of its own.
std::mutex g_update_mutex;

// The test override, honoured only where the build allows it.
std::optional<std::string> testOverride(const char* name) {
#ifdef VCJUKE_RELEASE_TEST_OVERRIDE
    // A variable set to an empty value counts as not set.
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
#else
    (void)name;
#endif
    return std::nullopt;
}

std::string signingKey() {
    return testOverride("VCJUKE_TEST_RELEASE_KEY").value_or(VCJUKE_RELEASE_KEY);
}

void restartNotice() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::minutes(5));
        LogLine("UPDATER Bot has been updated but has to be restarted.");
    }
}

}  // namespace

std::string ReleaseBaseAddress() {
    // The override replaces the whole address, path included, not just the host.
    if (auto base = testOverride("VCJUKE_TEST_RELEASE_BASE")) return *base;
    return std::string("https://") + VCJUKE_RELEASE_HOST + "/vcjuke/updates/linux/amd64";
}

std::string UsageHeader() {
    int bots = 0, instances = 0, running = 0;
    for (const auto& bot : Global().AllBots()) {
        ++bots;
        for (const auto& instance : bot->InstanceList()) {
            ++instances;
            if (instance->Running) ++running;
        }
    }
    const std::optional<Bytes> secret = ConfigSnapshot().SecretKey;
    // The digest stands in for the key, which itself is not sent. Without a key the digest covers
    // zero bytes, so such installations share one id.
    const std::vector<uint8_t> installation =
        secret ? Sha256(secret->data(), secret->size()) : Sha256(nullptr, 0);
    // Running instances are also part of the instance count: one bot with three instances, two of
    // them running, ends in "1;3;2".
    return FormatText("Melodrift;%s;%s;%d;%d;%d", Global().Hash.c_str(),
                      Base64Encode(installation).c_str(), bots, instances, running);
}

UpdateOutcome Update() {
    UpdateOutcome outcome;
    const std::string key = signingKey();
    if (key.empty()) {
        outcome.error = "No release-signing key in this build.";
        LogLine("UPDATER", *outcome.error);
        return outcome;
    }
    const std::string base = ReleaseBaseAddress();
    auto [versions, fetch_error] = Update::GetVersions(base, UsageHeader());
    if (fetch_error) {
        outcome.error = fetch_error;
        LogLine("UPDATER", *outcome.error);
        return outcome;
    }
    auto [installed, install_error] = Update::Do(base, versions, key);
    if (install_error) {
        outcome.error = install_error;
        LogLine("UPDATER", *outcome.error);
        return outcome;
    }
    // False is not a failure here: error stays unset, and the caller sees a run that found nothing
    // to install.
    outcome.installed = installed;
    if (installed) {
        LogLine("UPDATER Update done.");
        std::thread(restartNotice).detach();
    } else {
        LogLine("UPDATER No update available.");
    }
    return outcome;
}

UpdateOutcome UpdateExclusively() {
    std::lock_guard lock(g_update_mutex);
    return Update();
}

void UpdateTicker() {
    for (;;) {
        // Sleeping first puts the first run 30 minutes after the thread starts. The pause counts
        // from the end of a run, so one lasting 2 minutes is followed by the next 32 minutes after
        // it began.
        std::this_thread::sleep_for(std::chrono::minutes(30));
        if (UpdateExclusively().installed) Global().NeedsRestart = true;
    }
}

}  // namespace vcjuke::update
