// Threads whose work can never take the process down.
//
// An exception that leaves a thread's top function ends the whole process
// (std::terminate). Every thread the bot starts runs its work through
// RunGuarded: an escaping exception is reported to the fault sink and ends
// that thread's own work only.
//
// The sink is set once at start-up by the logging layer (SetThreadFaultSink);
// until then faults go to standard error. The sink must not throw and may be
// called from any thread at once.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace vcjuke {

using ThreadFaultSink = void (*)(std::string_view work, std::string_view error);
void SetThreadFaultSink(ThreadFaultSink sink);

// Reports an exception that ended `work`; the text of a std::exception or
// "unknown exception".
void ReportThreadFault(std::string_view work, std::exception_ptr error) noexcept;

// Runs work(); no exception leaves. `what` names the work in the report.
template <class F>
void RunGuarded(std::string_view what, F&& work) noexcept {
    try {
        std::forward<F>(work)();
    } catch (...) {
        ReportThreadFault(what, std::current_exception());
    }
}

// A thread that runs work() guarded; join or detach it as any std::thread.
template <class F>
std::thread GuardedThread(std::string what, F&& work) {
    return std::thread([what = std::move(what), work = std::forward<F>(work)]() mutable {
        RunGuarded(what, work);
    });
}

}  // namespace vcjuke
