// Exceptions never leave a guarded thread: they are reported and end only
// that thread's work.
#include "util/guarded_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vcjuke {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_reports;

void Record(std::string_view work, std::string_view error) {
    std::lock_guard lock(g_mutex);
    g_reports.push_back(std::string(work) + ": " + std::string(error));
}

TEST(GuardedThread, EscapingExceptionsAreReportedAndEndOnlyTheirThread) {
    SetThreadFaultSink(&Record);
    struct NotAnException {};
    bool finished = false;
    std::vector<std::thread> threads;
    threads.push_back(GuardedThread("Reader", [] { throw std::length_error("field too large"); }));
    threads.push_back(GuardedThread("Timer", [] { throw NotAnException{}; }));
    threads.push_back(GuardedThread("Worker", [&finished] { finished = true; }));
    for (auto& t : threads) t.join();
    SetThreadFaultSink(nullptr);

    std::lock_guard lock(g_mutex);
    std::sort(g_reports.begin(), g_reports.end());
    EXPECT_EQ(g_reports,
              (std::vector<std::string>{"Reader: field too large", "Timer: unknown exception"}));
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vcjuke
