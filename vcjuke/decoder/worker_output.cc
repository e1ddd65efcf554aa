#include "decoder/worker_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "decoder/process_log.h"
#include "util/epoll_set.h"

namespace decoder {
namespace {

class OutputReader {
public:
    static OutputReader& Get() {
        static OutputReader* const reader = new OutputReader();  // used until the process ends
        return *reader;
    }

    void Add(pid_t pid, vcjuke::Fd pipe) {
        std::lock_guard lock(mutex_);
        if (!StartedLocked()) return;
        auto stream = std::make_unique<Stream>();
        stream->prefix = "decoder worker " + std::to_string(pid) + ": ";
        stream->fd = std::move(pipe);
        stream->registration = epoll_->Add(stream->fd.get(), EPOLLIN);
        if (!stream->registration) return;
        const std::uint64_t id = stream->registration.id();
        streams_.emplace(id, std::move(stream));
    }

private:
    struct Stream {
        std::string prefix;
        vcjuke::Fd fd;
        // After fd: leaves the epoll set before the pipe closes (a child
        // between fork and exec may hold the pipe open).
        vcjuke::EpollRegistration registration;
        std::string line;       // the line being read, cut to its bound
        bool lineCut = false;   // the rest of this line is dropped
        int lines = 0;          // logged so far
        std::size_t bytes = 0;  // read so far
    };

    bool StartedLocked() {
        if (thread_.joinable()) return true;
        epoll_.emplace();
        if (!epoll_->valid()) return false;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    void Run() {
        vcjuke::EpollSet::Ready ready[16];
        for (;;) {
            const int n = epoll_->Wait(ready, -1);
            if (n < 0 && errno != EINTR) return;
            for (int i = 0; i < n; ++i) {
                // Only this thread erases a stream, so it stays valid after
                // the lock; one gone meanwhile is not found.
                Stream* stream = Find(ready[i].id);
                if (stream != nullptr) Read(stream);
            }
        }
    }

    Stream* Find(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    void Read(Stream* stream) {
        char buffer[4096];
        const ssize_t n = ::read(stream->fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            if (!stream->line.empty()) EndLine(*stream);
            Close(stream);
            return;
        }
        for (const char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
            Take(*stream, c);
            if (stream->lines > kMaxWorkerLines) break;
        }
        stream->bytes += static_cast<std::size_t>(n);
        if (stream->lines <= kMaxWorkerLines && stream->bytes >= kMaxWorkerOutputBytes) {
            // A flood without enough line ends: what it has of a line, then
            // the mark.
            if (!stream->line.empty()) EndLine(*stream);
            if (stream->lines <= kMaxWorkerLines) {
                stream->lines = kMaxWorkerLines;
                EndLine(*stream);
            }
        }
        if (stream->lines > kMaxWorkerLines) Close(stream);  // past the bound
    }

    void Close(Stream* stream) {
        std::lock_guard lock(mutex_);
        streams_.erase(stream->registration.id());
    }

    void Take(Stream& stream, char c) {
        if (c == '\n') {
            EndLine(stream);
            return;
        }
        if (stream.line.size() >= kMaxWorkerLineBytes) {
            stream.lineCut = true;
            return;
        }
        const auto byte = static_cast<unsigned char>(c);
        stream.line.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
    }

    void EndLine(Stream& stream) {
        if (stream.lines == kMaxWorkerLines) {
            WriteProcessLog(stream.prefix + "... output dropped");
        } else {
            WriteProcessLog(stream.prefix + stream.line + (stream.lineCut ? "..." : ""));
        }
        ++stream.lines;
        stream.line.clear();
        stream.lineCut = false;
    }

    std::mutex mutex_;
    std::optional<vcjuke::EpollSet> epoll_;  // made with the thread
    std::thread thread_;
    std::map<std::uint64_t, std::unique_ptr<Stream>> streams_;  // by registration id
};

}  // namespace

void LogWorkerOutput(pid_t pid, vcjuke::Fd pipe) {
    OutputReader::Get().Add(pid, std::move(pipe));
}

}  // namespace decoder
