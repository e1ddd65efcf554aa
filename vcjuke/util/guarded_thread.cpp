/*
 * Turns a caught exception into text and hands it to the current sink, a process-wide atomic
 * pointer that any thread may load while another replaces it.
 */
#include "util/guarded_thread.h"

#include <unistd.h>

#include <atomic>
#include <exception>

namespace vcjuke {

namespace {

void WriteToStandardError(std::string_view work, std::string_view error) {
    std::string line = std::string(work) + " ended by an exception: " + std::string(error) + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

std::atomic<ThreadFaultSink> g_sink{&WriteToStandardError};

}  // namespace

void SetThreadFaultSink(ThreadFaultSink sink) {
    // Null restores standard error, so the pointer loaded in ReportThreadFault is never null.
    g_sink.store(sink ? sink : &WriteToStandardError);
}

void ReportThreadFault(std::string_view work, std::exception_ptr error) noexcept {
    try {
        std::string text = "unknown exception";
        try {
            // Rethrowing is the way to reach the exception's type; a null pointer throws nothing
            // and keeps the default text.
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        g_sink.load()(work, text);
    } catch (...) {
        // Out of memory while reporting: the thread still ends quietly.
    }
}

}  // namespace vcjuke
