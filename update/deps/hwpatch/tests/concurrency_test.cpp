// Two unpacks, diff applications and ensemble patches at once, as the updater's worker pool
// runs them, give what serial runs give. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <thread>

#include "ensemble_writer.h"
#include "executable_support.h"
#include "hwpatch/diff_files.h"
#include "hwpatch/ensemble_patch.h"
#include "hwpatch/packed_file.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

// The packed files and diffs are made one after another before any thread starts, so a mismatch in
// the parallel part can be compared with known inputs. Workers share input files but each writes
// an output of its own.
TEST(Concurrency, ParallelUnpacksAndAppliesEqualSerialResults) {
    TempDir dir;
    // The fixed seed makes every run use the same data.
    std::mt19937_64 rng(9);
    const Bytes a = randomBytes(rng, 400000, 6);
    const Bytes b = mutate(rng, a, 50);
    const Bytes c = randomBytes(rng, 300000, 256);
    const Bytes d = mutate(rng, c, 20);
    writeFile(dir.path("a"), a);
    writeFile(dir.path("b"), b);
    writeFile(dir.path("c"), c);
    writeFile(dir.path("d"), d);
    ASSERT_TRUE(CreatePackedFile(dir.path("a").c_str(), dir.path("a.p").c_str(), false));
    ASSERT_TRUE(CreatePackedFile(dir.path("c").c_str(), dir.path("c.p").c_str(), false));
    ASSERT_TRUE(CreateDiffFiles(dir.path("a").c_str(), dir.path("b").c_str(),
                                dir.path("ab.diff").c_str(), 1, true));
    ASSERT_TRUE(CreateDiffFiles(dir.path("c").c_str(), dir.path("d").c_str(),
                                dir.path("cd.diff").c_str(), 2, false));

    // Registered after the setup, so it records lines logged while the workers run, and a clean
    // run must leave it empty.
    LogRecorder log;  // a registered sink, as a logging updater would have
    // Each worker writes its own element. Distinct array elements are separate memory locations,
    // so this is no data race, and join() makes the values visible to the checks.
    bool ok[4] = {};
    std::thread workers[] = {
        std::thread(
            [&] { ok[0] = UnpackPackedFile(dir.path("a.p").c_str(), dir.path("a.out").c_str()); }),
        std::thread(
            [&] { ok[1] = UnpackPackedFile(dir.path("c.p").c_str(), dir.path("c.out").c_str()); }),
        std::thread([&] {
            ok[2] = ApplyDiffFiles(dir.path("a").c_str(), dir.path("ab.diff").c_str(),
                                   dir.path("b.out").c_str(), true);
        }),
        std::thread([&] {
            ok[3] = ApplyDiffFiles(dir.path("c").c_str(), dir.path("cd.diff").c_str(),
                                   dir.path("d.out").c_str(), false);
        }),
    };
    for (auto& w : workers) w.join();
    for (bool each : ok) EXPECT_TRUE(each);
    EXPECT_EQ(readFile(dir.path("a.out")), a);
    EXPECT_EQ(readFile(dir.path("c.out")), c);
    EXPECT_EQ(readFile(dir.path("b.out")), b);
    EXPECT_EQ(readFile(dir.path("d.out")), d);
    EXPECT_TRUE(log.messages().empty()) << log.joined();

    // Two threads failing at once each log their own line.
    writeFile(dir.path("bad"), hex("E9 AE A8 3F 00 03"));
    std::thread f1([&] { UnpackPackedFile(dir.path("bad").c_str(), dir.path("x").c_str()); });
    std::thread f2([&] { UnpackPackedFile(dir.path("bad").c_str(), dir.path("y").c_str()); });
    f1.join();
    f2.join();
    // Both threads log the same text, so the comparison holds whichever finishes first, while a
    // lost, mixed or extra line would still show.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Unknown preprocessing dirrective",
                                                        "Unknown preprocessing dirrective"}));
}

// Two ensemble patches over executables and two executable packed files at once.
TEST(Concurrency, ParallelEnsemblePatchesAndExecutableUnpacks) {
    TempDir dir;
    const char* names[2] = {"elf32-x86", "pe64"};
    for (int i = 0; i < 2; ++i) {
        const std::string old = BuiltExecutable(names[i], 1), neu = BuiltExecutable(names[i], 2);
        tool::EnsembleOptions options;
        options.pickSmallest = false;
        std::string error;
        ASSERT_TRUE(tool::WriteEnsemblePatchFile(old.c_str(), neu.c_str(),
                                                 dir.path(std::to_string(i) + ".patch").c_str(),
                                                 options, nullptr, error))
            << error;
        // The last argument asks for the executable form. The packer may still fall back to the
        // plain one with a warning, so this test proves the round trip and not which form was
        // used.
        ASSERT_TRUE(
            CreatePackedFile(neu.c_str(), dir.path(std::to_string(i) + ".p").c_str(), true));
    }
    int status[2] = {};
    bool unpacked[2] = {};
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        // i and n are captured by value because they change or end with each loop pass while the
        // thread still runs. The arrays and dir are captured by reference and outlive the joins.
        workers.emplace_back([&, i, n] {
            status[i] =
                ApplyPatchFiles(BuiltExecutable(names[i], 1).c_str(),
                                dir.path(n + ".patch").c_str(), dir.path(n + ".new").c_str());
        });
        workers.emplace_back([&, i, n] {
            unpacked[i] =
                UnpackPackedFile(dir.path(n + ".p").c_str(), dir.path(n + ".out").c_str());
        });
    }
    for (auto& w : workers) w.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(status[i], PATCH_OK);
        EXPECT_TRUE(unpacked[i]);
        // Build 2 serves as the expected result for both outputs, read only after all workers have
        // been joined.
        const Bytes expected = readFile(BuiltExecutable(names[i], 2));
        EXPECT_EQ(readFile(dir.path(std::to_string(i) + ".new")), expected);
        EXPECT_EQ(readFile(dir.path(std::to_string(i) + ".out")), expected);
    }
}

}  // namespace
}  // namespace hwpatch::test
