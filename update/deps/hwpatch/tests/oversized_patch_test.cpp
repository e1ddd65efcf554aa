// Patches whose LZMA2 sections declare far more than the patch can use: refused before they are
// decoded, within twice the peak memory of applying a real patch to the same old file. Each
// apply runs as a child process (hwpatch-tool apply-patch) whose peak is read from wait4; the
// benchmark (bench/hwpatch, Oversized) records the times.
#include <cstdio>
#include <iterator>

#include "child_runner.h"
#include "executable_support.h"
#include "hwpatch/ensemble_patch.h"
#include "oversized_patches.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

struct ToolRun {
    int exitStatus = -1;
    std::string errors;  // standard error
    double peakMegabytes = 0;
};

// Runs hwpatch-tool through a ChildRunner, so that its peak is not that of this test's data.
class ToolRunner {
public:
    ToolRun run(const TempDir& dir, const std::vector<std::string>& args) {
        const tool::ChildRun child =
            runner_.run(HWPATCH_TOOL_PATH, args, {/*outputPath=*/"", dir.path("stderr")});
        ToolRun result;
        if (!child.started) return result;
        result.exitStatus = child.exitStatus;
        result.peakMegabytes = child.peakKilobytes / 1024.0;
        const Bytes errors = readFile(dir.path("stderr"));
        result.errors.assign(errors.begin(), errors.end());
        return result;
    }

private:
    tool::ChildRunner runner_;
};

// The real pair most like a Windows program, or a built one when the cache is empty.
RealPair referencePair() {
    for (const RealPair& pair : RealPairs())
        if (pair.kind == EXE_WIN_32_X64) return pair;
    return {"built-pe64", BuiltExecutable("pe64", 1), BuiltExecutable("pe64", 2), EXE_WIN_32_X64};
}

TEST(OversizedSections, AreRefusedBeforeDecodingWithinTwiceARealApplysMemory) {
    ToolRunner tool;  // first, before this process holds anything
    const RealPair pair = referencePair();
    SCOPED_TRACE(pair.name);
    const Bytes old = readFile(pair.oldPath);
    using Writer = bool (*)(const uint8_t*, uint64_t, uint64_t, OutputBuffer&);
    const struct {
        const char* what;
        Writer write;
        uint64_t size;
    } cases[] = {
        {"three sections of 1 GiB", tool::WriteOversizedSectionsPatch, 1ull << 30},
        {"three sections of 256 MiB", tool::WriteOversizedSectionsPatch, 256ull << 20},
        {"a body of 1 GiB", tool::WriteOversizedBodyPatch, 1ull << 30},
    };
    TempDir dir;
    for (size_t i = 0; i < std::size(cases); ++i) {
        OutputBuffer patch;
        ASSERT_TRUE(cases[i].write(old.data(), old.size(), cases[i].size, patch));
        EXPECT_LT(patch.length() * 4096, cases[i].size);  // each byte declares 4 KiB or more
        writeFile(dir.path("crafted" + std::to_string(i)), bytesOf(patch));
    }
    const ToolRun made =
        tool.run(dir, {"make-patch", pair.oldPath, pair.newPath, dir.path("real")});
    ASSERT_EQ(made.exitStatus, 0) << made.errors;
    const ToolRun real =
        tool.run(dir, {"apply-patch", pair.oldPath, dir.path("real"), dir.path("out")});
    ASSERT_EQ(real.exitStatus, 0) << real.errors;
    ASSERT_EQ(readFile(dir.path("out")), readFile(pair.newPath));
    ASSERT_GT(real.peakMegabytes, 0);
    std::printf("%-28s peak %6.1f MB\n", "real patch", real.peakMegabytes);

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        writeFile(dir.path("out"), bytesOf("keep"));
        const ToolRun crafted =
            tool.run(dir, {"apply-patch", pair.oldPath, dir.path("crafted" + std::to_string(i)),
                           dir.path("out")});
        std::printf("%-28s peak %6.1f MB\n", cases[i].what, crafted.peakMegabytes);
        EXPECT_EQ(crafted.exitStatus, 1);
        EXPECT_NE(crafted.errors.find("patch status 7 "), std::string::npos) << crafted.errors;
        EXPECT_EQ(readFile(dir.path("out")), bytesOf("keep"));
        EXPECT_LE(crafted.peakMegabytes, 2 * real.peakMegabytes);
    }
}

}  // namespace
}  // namespace hwpatch::test
