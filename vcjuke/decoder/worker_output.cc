#include "decoder/worker_output.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "decoder/process_log.h"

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
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = stream.get();
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stream->fd.get(), &event) != 0) return;
        Stream* key = stream.get();
        streams_.emplace(key, std::move(stream));
    }

private:
    struct Stream {
        std::string prefix;
        vcjuke::Fd fd;
        std::string line;       // the line being read, cut to its bound
        bool lineCut = false;   // the rest of this line is dropped
        int lines = 0;          // logged so far
        std::size_t bytes = 0;  // read so far
    };

    bool StartedLocked() {
        if (thread_.joinable()) return true;
        epoll_ = vcjuke::Fd(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_.valid()) return false;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            epoll_.Reset();
            return false;
        }
        return true;
    }

    void Run() {
        epoll_event events[16];
        for (;;) {
            const int n = ::epoll_wait(epoll_.get(), events, 16, -1);
            if (n < 0 && errno != EINTR) return;
            for (int i = 0; i < n; ++i) Read(static_cast<Stream*>(events[i].data.ptr));
        }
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
        streams_.erase(stream);  // closes the pipe, which leaves the epoll set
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
    vcjuke::Fd epoll_;
    std::thread thread_;
    std::map<Stream*, std::unique_ptr<Stream>> streams_;
};

}  // namespace

void LogWorkerOutput(pid_t pid, vcjuke::Fd pipe) {
    OutputReader::Get().Add(pid, std::move(pipe));
}

}  // namespace decoder
