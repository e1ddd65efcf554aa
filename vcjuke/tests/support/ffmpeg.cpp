/*
 * Spawns ffmpeg directly, without a shell, so arguments need no quoting, and blocks until it ends.
 */
#include "ffmpeg.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace vcjuke::testing {

bool RunFfmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `all`, which must stay unchanged until the spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so only other errors give
        // up.
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MakeToneWav(const std::string& path, double seconds, int frequency) {
    return RunFfmpeg({"-f", "lavfi", "-i",
                      "sine=frequency=" + std::to_string(frequency) +
                          ":sample_rate=48000:duration=" + std::to_string(seconds),
                      "-ac", "2", path});
}

}  // namespace vcjuke::testing
