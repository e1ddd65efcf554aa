/*
 * Serves the test media over loopback HTTP, writes a shell script that takes the downloader's
 * place, and polls a bot's job list until jobs end. Lookups copy a job while holding the bot's
 * Lock, so tests can read the result without it. The waiting functions take the lock anew for each
 * poll and release it in between, so they must not be called by a thread that already holds it.
 */
#include "download_fixtures.h"

#include <filesystem>

#include "media_fixtures.h"
#include "support/files.h"
#include "support/wait_until.h"

namespace vcjuke::testing {

namespace fs = std::filesystem;

MediaSite::MediaSite()
    : server_([](const std::string& target) {
          if (target == "/song.mp3")
              return HttpAnswer{200, "audio/mpeg", ReadFile(TestMedia().tagged_mp3)};
          if (target == "/plain.wav")
              return HttpAnswer{200, "audio/wav", ReadFile(TestMedia().plain_wav)};
          return HttpAnswer{404, "text/plain", "not here"};
      }) {
    // Made now, not on the first request: on a busy machine making the media
    // can outlast the downloader's socket time-out.
    TestMedia();
}

std::string WriteScriptedDownloader(const std::string& dir, const std::string& media) {
    const std::string path = dir + "/scripted-downloader";
    // The loop remembers the previous argument to find the one after -o, and url ends up as the
    // last argument. Both paths stand in single quotes, so neither may contain one. In the
    // progress lines "%%" is for the shell's printf, which prints a single percent sign. Mode 0755
    // makes the script executable.
    WriteFile(
        path,
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > '" +
            dir +
            "/args.txt'\n"
            "out=''\n"
            "for a in \"$@\"; do\n"
            "  [ \"$prev\" = -o ] && out=\"$a\"\n"
            "  prev=\"$a\" url=\"$a\"\n"
            "done\n"
            "case \"$url\" in\n"
            "*fail*)\n"
            "  touch \"$out.info.json\" \"$out.jpg\" \"$out.part\"\n"
            "  echo 'WARNING: falling back on generic information extractor' >&2\n"
            "  echo 'ERROR: Unsupported URL' >&2\n"
            "  exit 1 ;;\n"
            "*slow*)\n"
            "  touch \"$out.part\"\n"
            "  printf '[download]  12.5%% of   3.45MiB at    1.20MiB/s ETA 00:03\\r'\n"
            "  sleep 600 ;;\n"
            "*)\n"
            "  cp '" +
            media +
            "' \"$out\"\n"
            "  printf '%s' '{\"title\": \"Scripted Title\", \"uploader\": \"Scripted Artist\"}'"
            " > \"$out.info.json\"\n"
            "  printf 'img' > \"$out.webp\"\n"
            "  printf '[download] 100.0%% of 1.00KiB at 1.00MiB/s ETA 00:00\\r' ;;\n"
            "esac\n",
        0755);
    return path;
}

std::optional<DLJob> FindJob(Bot& bot, const std::string& id) {
    std::lock_guard lock(bot.Lock);
    for (const auto& job : bot.DLJobs)
        if (job->UUID == id) return *job;
    return std::nullopt;
}

std::optional<DLJob> WaitForJob(Bot& bot, const std::string& id,
                                std::chrono::milliseconds timeout) {
    std::optional<DLJob> job;
    WaitUntil(
        [&] {
            // Each poll replaces the copy, so after a time-out it may hold an unfinished job; the
            // check below turns that into none.
            job = FindJob(bot, id);
            return job && job->Done;
        },
        timeout);
    if (job && !job->Done) return std::nullopt;
    return job;
}

bool WaitForAllJobs(Bot& bot, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            std::lock_guard lock(bot.Lock);
            // An empty list counts as done at once, and jobs already removed from it are not
            // waited for.
            for (const auto& job : bot.DLJobs)
                if (!job->Done) return false;
            return true;
        },
        timeout);
}

std::vector<std::string> DirectoryNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads do not throw: a missing directory sets ec and the loop never
    // starts. The order of the names is unspecified.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

}  // namespace vcjuke::testing
