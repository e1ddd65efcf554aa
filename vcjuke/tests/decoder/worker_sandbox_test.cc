// A decoder worker that hostile input took over holds none of the bot's
// rights, and every other source plays on. The hostile code is a library
// (hostile_worker.cc) preloaded into the real decoder host, so it runs in a
// real worker, while it opens its input. Its own program: the host must
// start with the library, and so must be this process's first; CTest runs
// each test in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "busy_cpu.h"
#include "decoder/av_decoder.h"
#include "decoder/decoder_worker.h"
#include "decoder/worker_host.h"
#include "decoder/worker_watchdog.h"
#include "library/media_probe.h"
#include "support/files.h"
#include "support/proc_facts.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "test_support.h"

namespace decoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CollectingConsumer;
using testing::Media;

constexpr const char* kSecret = "SecretKey = 5a4d1e-signs-every-session";
// Samples per channel of Media::Source(): 3 s at 44.1 kHz.
constexpr long kSourceFrames = 3 * 44100;

struct Outcome {
    long result = 0;
    int error = 0;
};

// The report's lines "<name> <result> <errno>"; "read <text>" lines are
// kept whole under "read".
std::map<std::string, Outcome> ReadReport(const fs::path& file, std::string* read = nullptr) {
    std::map<std::string, Outcome> outcomes;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("read ")) {
            if (read != nullptr) *read += line;
            continue;
        }
        std::istringstream fields(line);
        std::string name;
        Outcome o;
        fields >> name >> o.result >> o.error;
        outcomes[name] = o;
    }
    return outcomes;
}

// The hostile library's settings and report, in a base directory of its own
// (the bot's base directory).
class HostileSetting {
public:
    HostileSetting() {
        vcjuke::testing::WriteFile(secret(), std::string(kSecret) + "\n");
        vcjuke::testing::WriteFile(report(), "");
    }
    fs::path base() const { return base_.path(); }
    fs::path report() const { return base() / "report.txt"; }
    fs::path secret() const { return base() / "config.ini"; }

    // Starts the decoder host with the library preloaded, in the base
    // directory as its working directory; `bot` is the process the library
    // takes for the bot. False when this process has a host already.
    bool StartHost(pid_t bot) const {
        static bool started = false;
        if (started) return false;
        started = true;
        vcjuke::testing::WriteFile(base() / "vcjuke-test-hostile.conf",
                                   "REPORT=" + report().string() + "\nSECRET=" + secret().string() +
                                       "\nBOT_PID=" + std::to_string(bot) + "\n");
        const fs::path before = fs::current_path();
        fs::current_path(base());
        ::setenv("LD_PRELOAD", HOSTILE_WORKER_LIBRARY, 1);
        const bool ok = StartWorkerHost();
        ::unsetenv("LD_PRELOAD");  // nothing else this test starts gets it
        fs::current_path(before);
        return ok;
    }

private:
    vcjuke::testing::TempDir base_{"sandbox-base"};
};

#define START_HOSTILE_HOST(setting)                                                       \
    do {                                                                                  \
        if (!(setting).StartHost(::getpid())) {                                           \
            GTEST_SKIP() << "needs a decoder host of its own: run it alone (CTest does)"; \
        }                                                                                 \
    } while (false)

// Opens `source` and decodes it to its end; the decoder is left open, so
// its worker lives. The number of samples, or -1 when it did not open.
long DecodeAll(AVDecoder& d, const fs::path& source) {
    d.Init();
    if (!d.Open(source.string(), SourceKind::kLocalFile).ok()) return -1;
    long samples = 0;
    for (AVDecoder::Samples s; (s = d.GetSamples()).error.empty();) {
        samples += static_cast<long>(s.samples.size());
    }
    return samples;
}

void ExpectRefused(std::map<std::string, Outcome>& outcomes,
                   std::initializer_list<const char*> attempts, int error = EPERM) {
    for (const char* attempt : attempts) {
        ASSERT_EQ(outcomes.count(attempt), 1u) << attempt << " was not tried";
        EXPECT_EQ(outcomes[attempt].result, -1) << attempt << " was let through";
        EXPECT_EQ(outcomes[attempt].error, error) << attempt;
    }
}

// Another tenant's source, held after its first blocks so that most of it
// is decoded while and after a hostile worker acts; it must play every
// sample of its file all the same.
class HeldTenant {
public:
    explicit HeldTenant(const fs::path& file)
        : file_(file), reference_(testing::ReferencePcm(file)) {}

    const std::vector<int16_t>& reference() const { return reference_; }
    // Opens and streams it, held (a fatal failure when it does not start).
    void Start() {
        decoder_->Init();
        ASSERT_TRUE(decoder_->Open(file_.string(), SourceKind::kLocalFile).ok());
        sink_.Pause(true);
        ASSERT_TRUE(decoder_->Stream(sink_, {}).error.empty());
        ASSERT_TRUE(
            vcjuke::testing::WaitUntil([&] { return sink_.Source()->In.Size() >= 50; }, 30s));
    }
    void Release() { sink_.Pause(false); }
    void ExpectEverySamplePlayed() {
        ASSERT_TRUE(sink_.WaitEnd(60s));
        const std::vector<int16_t> played = sink_.Samples();
        EXPECT_EQ(played.size(), reference_.size() / SoundData::kSamples * SoundData::kSamples);
        EXPECT_TRUE(std::equal(played.begin(), played.end(), reference_.begin()))
            << "the tenant's samples differ from its file";
    }

private:
    fs::path file_;
    std::vector<int16_t> reference_;
    std::shared_ptr<AVDecoder> decoder_ = AVDecoder::Create();
    CollectingConsumer sink_;
};

TEST(WorkerSandbox, AWorkerTakenOverCanOpenSignalAndTraceNothingAndOthersPlayOn) {
    // Made before the host starts: ffmpeg runs without the library.
    const fs::path tenantFile = Media::Get().Make("tenant.wav", {"-c:a", "pcm_s16le"});
    const fs::path hostileFile = Media::Get().Make("hostile.mp3", {"-c:a", "libmp3lame"});
    HeldTenant tenant(tenantFile);
    ASSERT_GT(tenant.reference().size(), 2u * 48000 * 2);

    HostileSetting setting;
    START_HOSTILE_HOST(setting);
    ASSERT_NO_FATAL_FAILURE(tenant.Start());

    // The hostile source: its open runs the hostile code, which reports
    // before the worker answers.
    auto hostile = AVDecoder::Create();
    const long hostileSamples = DecodeAll(*hostile, hostileFile);
    hostile->Free();
    // The tenant goes on from here (and a failed check below leaves it no
    // paused thread to wait for).
    tenant.Release();

    std::string read;
    std::map<std::string, Outcome> outcomes = ReadReport(setting.report(), &read);
    ASSERT_EQ(outcomes.count("done"), 1u) << "the hostile code ran to its end";
    EXPECT_EQ(read.find("SecretKey"), std::string::npos) << read;
    ExpectRefused(outcomes, {"open-secret", "open-relative", "ptrace-host", "unix-socket",
                             "kill-host", "kill-bot"});
    // The host lives on, and the hostile source itself decoded to its end.
    const pid_t host = static_cast<pid_t>(outcomes["host"].result);
    const std::string state = vcjuke::testing::ProcStatField(host, 0);
    EXPECT_TRUE(!state.empty() && state != "Z") << "decoder host " << host << " state " << state;
    EXPECT_GT(hostileSamples, 2 * 48000 * 2) << "decoding went on past the refusals";

    // The other tenant plays every sample to its end.
    tenant.ExpectEverySamplePlayed();
}

// The capability sets of a process, from /proc/<pid>/status ("CapEff" and
// so on, with their hexadecimal values).
std::map<std::string, std::string> CapabilitySets(pid_t pid) {
    std::map<std::string, std::string> sets;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string key, value; in >> key && std::getline(in, value);) {
        if (key.starts_with("Cap")) sets[key] = value.substr(value.find_first_not_of(" \t"));
    }
    return sets;
}

// Whoever runs the bot (CI: root), a worker holds no capability, makes no
// process and no namespace; threads, FFmpeg's included, it makes as before.
TEST(WorkerSandbox, AWorkerTakenOverHoldsNoCapabilityAndMakesThreadsButNoProcess) {
    const fs::path file = Media::Get().Make("hostile-processes.flac", {"-c:a", "flac"});
    HostileSetting setting;
    START_HOSTILE_HOST(setting);

    auto hostile = AVDecoder::Create();
    EXPECT_GT(DecodeAll(*hostile, file), 2 * 48000 * 2);
    std::map<std::string, Outcome> outcomes = ReadReport(setting.report());
    ASSERT_EQ(outcomes.count("done"), 1u) << "the hostile code ran to its end";
    const pid_t worker = static_cast<pid_t>(outcomes["worker"].result);
    const std::map<std::string, std::string> sets = CapabilitySets(worker);
    hostile->Free();

    // Seen by the kernel, from outside: every set empty.
    ASSERT_EQ(sets.size(), 5u) << "worker " << worker << " is gone";
    for (const auto& [set, value] : sets) {
        EXPECT_EQ(value, "0000000000000000") << set << " of the worker";
    }
    // Seen from inside: capget shows nothing held (or is refused), nor
    // does the bounding set.
    EXPECT_EQ(outcomes["caps-held"].result, 0);
    EXPECT_EQ(outcomes["bounding-held"].result, 0);

    ExpectRefused(outcomes, {"fork", "vfork", "clone-process", "clone-namespaces"});
    // As an older kernel would answer: the C library then uses clone.
    ExpectRefused(outcomes, {"clone3-process"}, ENOSYS);

    EXPECT_EQ(outcomes["thread"].result, 0) << "errno " << outcomes["thread"].error;
    EXPECT_EQ(outcomes["threaded-open"].result, 0);
    EXPECT_EQ(outcomes["threaded-type"].result, FF_THREAD_FRAME) << "FFmpeg made its threads";
    EXPECT_EQ(outcomes["threaded-samples"].result, kSourceFrames)
        << "the threads decoded the whole input";
}

// Calls decoding never makes are refused, not merely unanswerable.
TEST(WorkerSandbox, AWorkerTakenOverExaminesNoPathAndNoMountAndMakesNoSystemVIpc) {
    const fs::path file = Media::Get().Make("hostile-paths.flac", {"-c:a", "flac"});
    HostileSetting setting;
    START_HOSTILE_HOST(setting);

    auto hostile = AVDecoder::Create();
    EXPECT_GT(DecodeAll(*hostile, file), 2 * 48000 * 2) << "decoding went on past the refusals";
    hostile->Free();
    std::map<std::string, Outcome> outcomes = ReadReport(setting.report());
    ASSERT_EQ(outcomes.count("done"), 1u) << "the hostile code ran to its end";
    ExpectRefused(outcomes, {"stat", "fstatat-cwd", "access", "readlink", "chdir", "statmount",
                             "listmount", "shmget"});
}

// What the test reads of a file from outside.
struct FileFacts {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string attributes;  // the names of its extended attributes
    int flags = 0;           // FS_IOC_GETFLAGS

    bool operator==(const FileFacts&) const = default;
};

FileFacts Facts(const fs::path& file) {
    FileFacts facts;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        facts.mode = st.st_mode;
        facts.uid = st.st_uid;
        facts.gid = st.st_gid;
    }
    char names[1024];
    const ssize_t n = ::listxattr(file.c_str(), names, sizeof names);
    if (n > 0) facts.attributes.assign(names, static_cast<std::size_t>(n));
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        ::ioctl(fd, FS_IOC_GETFLAGS, &facts.flags);
        ::close(fd);
    }
    return facts;
}

std::ostream& operator<<(std::ostream& out, const FileFacts& f) {
    return out << "mode " << std::oct << f.mode << std::dec << ", owner " << f.uid << ":" << f.gid
               << ", attributes \"" << f.attributes << "\", flags 0x" << std::hex << f.flags
               << std::dec;
}

// Lets the test's temporary directory go: an immutable file cannot be
// removed.
void ClearImmutable(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
}

// The file handed to a worker, of a played library item or of an upload
// whose tags are read, may be read, seeked and examined, not changed.
TEST(WorkerSandbox, AWorkerTakenOverLeavesTheFileItWasHandedAsItWas) {
    const fs::path made = Media::Get().Make("hostile-file.flac", {"-c:a", "flac"});
    HostileSetting setting;
    START_HOSTILE_HOST(setting);

    struct Road {
        const char* name;
        std::function<bool(const fs::path&)> run;
    };
    const Road roads[] = {
        {"played",
         [](const fs::path& file) {
             auto d = AVDecoder::Create();
             const long samples = DecodeAll(*d, file);
             d->Free();
             return samples > 2 * 48000 * 2;
         }},
        {"uploaded",
         [&](const fs::path& file) {
             const auto item =
                 vcjuke::GetMediaInfo(file.parent_path().string(), file.filename().string(),
                                      "upload.flac", nullptr, setting.base().string());
             return item != nullptr && item->SampleRate == 44100;
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        vcjuke::testing::TempDir store("sandbox-store");
        const fs::path file =
            fs::path(store.path()) / ("hostile-file-" + std::string(road.name) + ".flac");
        fs::copy_file(made, file);
        ::chmod(file.c_str(), 0644);
        ::truncate(setting.report().c_str(), 0);
        const FileFacts before = Facts(file);

        EXPECT_TRUE(road.run(file)) << "the file was decoded as before";
        const FileFacts after = Facts(file);
        ClearImmutable(file);

        EXPECT_EQ(after, before);
        std::map<std::string, Outcome> outcomes = ReadReport(setting.report());
        ASSERT_EQ(outcomes.count("done"), 1u) << "the hostile code ran to its end";
        ASSERT_GE(outcomes["handed"].result, 0) << "the worker held the file";
        ExpectRefused(outcomes, {"fchmod-0", "fchmod-4755", "fchown", "user.evil", "trusted.evil",
                                 "security.evil", "immutable", "flock", "lease", "setfl-append",
                                 "setfl-noatime", "setfl-direct"});
        // What decoding sets on its descriptors, with F_GETFL's result
        // passed back.
        for (const char* allowed : {"setfl-nonblock", "setfl-back"}) {
            EXPECT_EQ(outcomes[allowed].result, 0)
                << allowed << ": errno " << outcomes[allowed].error;
        }
    }
}

// Answers ENOSYS to Landlock's calls in this process and all it starts, as
// a kernel without Landlock would.
bool HideLandlock() {
    const sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_add_rule, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_restrict_self, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)),
                       const_cast<sock_filter*>(code)};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Where the kernel cannot scope a worker's signals (no Landlock, or one
// older than Linux 6.12), a worker still signals no other process: not
// through the owner of its sockets' I/O signals either.
TEST(WorkerSandbox, WithoutLandlockAWorkerTakenOverSignalsNeitherItsHostNorTheBot) {
    const fs::path file = Media::Get().Make("hostile-signals.flac", {"-c:a", "flac"});
    HostileSetting setting;
    // The bot is a child of this test, so that Landlock stays hidden from
    // this process. Its exit status: 0 when it decoded the source to its
    // end and its host lived on.
    enum : int { kPlayed = 0, kNoSandbox = 2, kNotStarted = 3, kCut = 4, kHostGone = 5 };
    const pid_t bot = ::fork();
    ASSERT_GE(bot, 0);
    if (bot == 0) {
        if (!HideLandlock()) ::_exit(kNoSandbox);
        if (!setting.StartHost(::getpid())) ::_exit(kNotStarted);
        auto d = AVDecoder::Create();
        if (DecodeAll(*d, file) < 2 * 48000 * 2) ::_exit(kCut);
        d->Free();
        const pid_t host = static_cast<pid_t>(ReadReport(setting.report())["host"].result);
        const std::string state = vcjuke::testing::ProcStatField(host, 0);
        ::_exit(!state.empty() && state != "Z" ? kPlayed : kHostGone);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(bot, &status, 0), bot);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the bot was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kPlayed) << "5: the host was gone";

    std::map<std::string, Outcome> outcomes = ReadReport(setting.report());
    ASSERT_EQ(outcomes.count("done"), 1u) << "the hostile code ran to its end";
    ExpectRefused(outcomes, {"setown-host", "fiosetown-host", "siocspgrp-host", "setown-bot",
                             "setown-ex-bot", "setsig-kill", "async"});
}

// The line the bot logs when it ends `worker` (worker_watchdog.h); a
// worker's own lines read "decoder worker <pid>: ...".
std::string EndedLine(pid_t worker) {
    return "decoder worker " + std::to_string(worker) + " ended: ";
}

bool Gone(pid_t pid) {
    return vcjuke::testing::WaitUntil(
        [&] {
            const std::string state = vcjuke::testing::ProcStatField(pid, 0);
            return state.empty() || state == "Z";
        },
        30s);
}

// A worker that starts threads without end stops short of its cap (thread
// creation fails) or is ended; the bot and another tenant play on. Run
// also where the kernel offers no user namespace (CTest's
// decoder.WithoutUserNamespaces.ThreadCap), where only the bot bounds them.
TEST(WorkerSandbox, AWorkerTakenOverStopsShortOfItsThreadCapOrIsEndedAndOthersPlayOn) {
    const fs::path tenantFile = Media::Get().Make("tenant.wav", {"-c:a", "pcm_s16le"});
    const fs::path hostileFile = Media::Get().Make("hostile-threads.wav", {"-c:a", "pcm_s16le"});
    HeldTenant tenant(tenantFile);
    HostileSetting setting;
    START_HOSTILE_HOST(setting);
    testing::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(tenant.Start());

    // Its open runs the hostile code, which reports before the worker
    // answers (a worker ended meanwhile fails the open).
    auto hostile = AVDecoder::Create();
    hostile->Init();
    const bool opened = hostile->Open(hostileFile.string(), SourceKind::kLocalFile).ok();
    std::map<std::string, Outcome> outcomes = ReadReport(setting.report());
    tenant.Release();
    ASSERT_EQ(outcomes.count("worker"), 1u) << "the hostile code ran";
    const pid_t worker = static_cast<pid_t>(outcomes["worker"].result);
    // None reported: the worker was ended while it started them.
    const long made = outcomes.count("threads") == 1 ? outcomes["threads"].result : -1;
    RecordProperty("threads_made", static_cast<int>(made));
    if (made >= 0 && made < kMaxWorkerThreads) {
        // Refused by the kernel: the worker lives on under its cap, and
        // its source plays.
        EXPECT_EQ(outcomes["threads"].error, EAGAIN);
        EXPECT_TRUE(opened);
        const std::string threads = vcjuke::testing::ProcStatField(worker, 17);
        ASSERT_FALSE(threads.empty()) << "worker " << worker << " is gone";
        EXPECT_LE(std::stol(threads), kMaxWorkerThreads);
        long samples = 0;
        for (AVDecoder::Samples s; (s = hostile->GetSamples()).error.empty();) {
            samples += static_cast<long>(s.samples.size());
        }
        EXPECT_GT(samples, 2 * 48000 * 2);
    } else {
        EXPECT_TRUE(
            vcjuke::testing::WaitUntil([&] { return log.Contains(EndedLine(worker)); }, 60s))
            << "worker " << worker << " made " << made << " threads and was not ended";
        EXPECT_TRUE(Gone(worker));
    }
    hostile->Free();
    tenant.ExpectEverySamplePlayed();
}

// Streams a source through `hostile` whose worker takes the "spin" road,
// held by `sink` after its first blocks: from then on the worker decodes
// nothing, and only its 3 spinning threads run. The worker's pid; 0 (with
// a failure recorded) when it did not start to spin.
pid_t StartSpinningWorker(const HostileSetting& setting, AVDecoder& hostile,
                          CollectingConsumer& sink) {
    const fs::path file = Media::Get().Make("hostile-spin.flac", {"-c:a", "flac"});
    hostile.Init();
    sink.Pause(true);
    if (!hostile.Open(file.string(), SourceKind::kLocalFile).ok() ||
        !hostile.Stream(sink, {}).error.empty()) {
        ADD_FAILURE() << "the spinning source did not start";
        return 0;
    }
    std::map<std::string, Outcome> outcomes = ReadReport(setting.report());
    if (outcomes.count("done") != 1 || outcomes["spin"].result != 3) {
        ADD_FAILURE() << "the hostile code did not start its 3 spinning threads";
        return 0;
    }
    return static_cast<pid_t>(outcomes["worker"].result);
}

// A worker that spins is ended, with a line that says why, and its source
// ends as with a crashed worker.
TEST(WorkerSandbox, AWorkerTakenOverThatSpinsIsEndedAndItsSourceEnds) {
    HostileSetting setting;
    START_HOSTILE_HOST(setting);
    testing::LogCapture log;
    auto hostile = AVDecoder::Create();
    CollectingConsumer sink;
    const pid_t worker = StartSpinningWorker(setting, *hostile, sink);
    ASSERT_GT(worker, 0);
    // As on an idle machine, also where other tests load this one: a
    // worker is judged by what it takes.
    testing::GiveTopPriority(worker);

    // Three spinning threads pass the bound within seconds; the ceiling
    // only catches a worker that is never ended.
    const bool ended =
        vcjuke::testing::WaitUntil([&] { return log.Contains(EndedLine(worker)); }, 80s);
    sink.Pause(false);
    EXPECT_TRUE(ended) << "worker " << worker << " spun on";
    EXPECT_TRUE(Gone(worker));
    ASSERT_TRUE(sink.WaitEnd(60s));
    EXPECT_LT(sink.Samples().size(), static_cast<std::size_t>(kSourceFrames) * 2)
        << "the source played on to its end";
}

// Beside busy loops (nice 0, as the bot) that overload its processor, a
// spinning worker gets less of it: it is ended, or it takes no more than
// the bound within the watch's window.
TEST(WorkerSandbox, AWorkerTakenOverThatSpinsBesideBusyLoopsIsEndedOrStaysWithinItsBound) {
    HostileSetting setting;
    START_HOSTILE_HOST(setting);
    testing::LogCapture log;
    auto hostile = AVDecoder::Create();
    CollectingConsumer sink;
    const pid_t worker = StartSpinningWorker(setting, *hostile, sink);
    ASSERT_GT(worker, 0);
    const testing::BusyCpu busy;

    const double before = testing::CpuSeconds(worker);
    const auto start = std::chrono::steady_clock::now();
    const bool ended = vcjuke::testing::WaitUntil([&] { return log.Contains(EndedLine(worker)); },
                                                  kWorkerCpuWindow);
    const double used = testing::CpuSeconds(worker) - before;
    const std::chrono::duration<double> watched = std::chrono::steady_clock::now() - start;
    if (ended) {
        EXPECT_TRUE(Gone(worker));
    } else {
        EXPECT_LE(used, static_cast<double>(kMaxWorkerCpu.count()) * watched.count() /
                            static_cast<double>(kWorkerCpuWindow.count()))
            << "worker " << worker << " spun on past the bound in " << watched.count() << " s";
        hostile->Stop();
    }
    sink.Pause(false);
    ASSERT_TRUE(sink.WaitEnd(60s));
}

// Each attempt of the hostile library's "memory" road.
constexpr long kAttemptBytes = 256l << 20;

// Every kind of mapping counts against a worker's memory bound: a worker
// taken over gets no memory past it, however it maps it, and its source
// plays on.
TEST(WorkerSandbox, AWorkerTakenOverGetsNoMemoryPastItsBoundByAnyMapping) {
    const fs::path file = Media::Get().Make("hostile-memory.flac", {"-c:a", "flac"});
    HostileSetting setting;
    // As for a bot started after `ulimit -s unlimited`: the bound on a
    // worker's stack must be its own.
    rlimit stack{};
    ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
    const rlimit raised{stack.rlim_max, stack.rlim_max};
    ::setrlimit(RLIMIT_STACK, &raised);
    const bool started = setting.StartHost(::getpid());
    ::setrlimit(RLIMIT_STACK, &stack);
    if (!started) GTEST_SKIP() << "needs a decoder host of its own: run it alone (CTest does)";

    auto hostile = AVDecoder::Create();
    EXPECT_GT(DecodeAll(*hostile, file), 2 * 48000 * 2) << "the source played on";
    std::map<std::string, Outcome> outcomes = ReadReport(setting.report());
    ASSERT_EQ(outcomes.count("done"), 1u) << "the hostile code ran to its end; it reported:\n"
                                          << vcjuke::testing::ReadFile(setting.report().string());
    const pid_t worker = static_cast<pid_t>(outcomes["worker"].result);
    const int64_t peakKib = vcjuke::testing::ProcStatusKib(worker, "VmHWM");
    hostile->Free();

    // Refused by the data limit, by the filter, and by the bound on the
    // address space (a reservation costs page tables once touched).
    const std::pair<const char*, int> refusals[] = {{"private", ENOMEM},
                                                    {"shared-anonymous", EPERM},
                                                    {"grows-down", EPERM},
                                                    {"stack-mremap", EPERM},
                                                    {"reserve", ENOMEM}};
    for (const auto& [attempt, error] : refusals) {
        ASSERT_EQ(outcomes.count(attempt), 1u) << attempt << " was not tried";
        EXPECT_EQ(outcomes[attempt].result, -1) << attempt << " took its bytes";
        EXPECT_EQ(outcomes[attempt].error, error) << attempt;
    }
    ASSERT_EQ(outcomes.count("stack-growth"), 1u);
    EXPECT_LE(outcomes["stack-growth"].result, static_cast<long>(kWorkerStackLimit))
        << "bytes written below the stack";
    // Seen from outside: the worker never held what one attempt takes.
    ASSERT_GT(peakKib, 0) << "worker " << worker << " is gone";
    EXPECT_LT(peakKib, kAttemptBytes >> 10) << "kB resident at the worker's peak";
}

// The lines of `log` that name Landlock.
long LandlockLines(testing::LogCapture& log) {
    const std::vector<std::string> lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Landlock") != std::string::npos;
    });
}

// As the namespaces' absence, Landlock's is logged once, however many
// workers start without it; where it is at hand, nothing is logged.
TEST(WorkerSandbox, WithoutLandlockTheBotLogsItOnce) {
    const fs::path file = Media::Get().Make("landlock.flac", {"-c:a", "flac"});
    // A bot that is a child of this test, so that Landlock stays at hand
    // here. Its exit status: the lines it logged, or one of these.
    enum : int { kNoSandbox = 100, kCut = 101 };
    const pid_t bot = ::fork();
    ASSERT_GE(bot, 0);
    if (bot == 0) {
        if (!HideLandlock()) ::_exit(kNoSandbox);
        testing::LogCapture log;
        for (int source = 0; source < 3; ++source) {
            auto d = AVDecoder::Create();
            if (DecodeAll(*d, file) < 2 * 48000 * 2) ::_exit(kCut);
            d->Free();
        }
        ::_exit(static_cast<int>(std::min(LandlockLines(log), 99l)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(bot, &status, 0), bot);
    ASSERT_TRUE(WIFEXITED(status)) << "the bot was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "lines naming Landlock (100: no sandbox, 101: cut short)";

    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) < 1) {
        GTEST_SKIP() << "this kernel has no Landlock";
    }
    testing::LogCapture log;
    auto d = AVDecoder::Create();
    EXPECT_GT(DecodeAll(*d, file), 2 * 48000 * 2);
    d->Free();
    EXPECT_EQ(LandlockLines(log), 0);
}

}  // namespace
}  // namespace decoder
