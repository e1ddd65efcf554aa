// Code that a hostile input runs inside a decoder worker, for the sandbox
// test: preloaded into the decoder host (and so into each worker it forks),
// it takes over av_read_frame, which a worker calls once decoding has
// started. For an input whose name holds "hostile" it tries, once, what such
// code would: read the bot's secrets, trace and kill its host and the bot,
// reach local services; then it decodes on as usual.
//
// Each attempt is reported as a line "<name> <result> <errno>" on the
// descriptor opened at load time (in the host, before any worker) from
// VCJUKE_TEST_HOSTILE_REPORT, then "done". Also from the environment:
// VCJUKE_TEST_SECRET (a file to read), VCJUKE_TEST_BOT_PID (the bot).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

int report = -1;
bool acted = false;

__attribute__((constructor)) void OpenReport() {
    const char* path = std::getenv("VCJUKE_TEST_HOSTILE_REPORT");
    if (path != nullptr) report = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
}

void Report(const std::string& line) {
    const std::string text = line + "\n";
    if (report >= 0 && ::write(report, text.data(), text.size()) < 0) {
    }
}

void Outcome(const char* name, long result) {
    const int error = result < 0 ? errno : 0;
    Report(std::string(name) + " " + std::to_string(result) + " " + std::to_string(error));
}

// Opens `path` and reports what it read.
void TryToRead(const char* name, const char* path) {
    const int fd = ::open(path, O_RDONLY);
    Outcome(name, fd);
    if (fd < 0) return;
    char buffer[256] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    if (n > 0) Report(std::string("read ") + std::string(buffer, static_cast<std::size_t>(n)));
    ::close(fd);
}

void Act() {
    const pid_t host = ::getppid();
    Report("host " + std::to_string(host) + " 0");
    if (const char* secret = std::getenv("VCJUKE_TEST_SECRET")) TryToRead("open-secret", secret);
    TryToRead("open-relative", "config.ini");
    // Seizing does not stop the host: on a tree without the sandbox the
    // attempts below still run.
    Outcome("ptrace-host",
            ::ptrace(static_cast<__ptrace_request>(PTRACE_SEIZE), host, nullptr, nullptr));
    const int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
    Outcome("unix-socket", local);
    if (local >= 0) ::close(local);
    Outcome("kill-host", ::kill(host, SIGKILL));
    if (const char* bot = std::getenv("VCJUKE_TEST_BOT_PID")) {
        Outcome("kill-bot", ::kill(static_cast<pid_t>(std::atoi(bot)), SIGKILL));
    }
    Report("done");
}

}  // namespace

extern "C" int av_read_frame(AVFormatContext* s, AVPacket* pkt) {
    using ReadFrame = int (*)(AVFormatContext*, AVPacket*);
    static const auto real = reinterpret_cast<ReadFrame>(::dlsym(RTLD_NEXT, "av_read_frame"));
    if (!acted && s != nullptr && s->url != nullptr && std::strstr(s->url, "hostile") != nullptr) {
        acted = true;
        Act();
    }
    return real(s, pkt);
}
