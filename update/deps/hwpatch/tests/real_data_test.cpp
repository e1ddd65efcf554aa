// Round trips of every diff method on real executables (system binaries and two builds of our
// own program) and on large synthetic data.
#include <gtest/gtest.h>

#include "hwpatch/byte_diff.h"
#include "hwpatch/packed_file.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

// Diffs newData against oldData with the given method, applies the result and compares. An ASSERT
// in here only leaves this helper, so a caller's loop goes on to its next method; what tells the
// failures apart.
void expectRoundTrip(const Bytes& oldData, const Bytes& newData, int method,
                     const std::string& what) {
    InputCursor o(oldData.data(), oldData.size()), n(newData.data(), newData.size());
    OutputBuffer diff;
    ASSERT_TRUE(CreateDiff(o, n, diff, false, method)) << what;
    // Applying starts from fresh cursors, so it does not depend on where creating the diff left
    // its own.
    InputCursor oldCursor(oldData.data(), oldData.size()), diffCursor;
    diffCursor.init(diff);
    OutputBuffer result;
    ASSERT_TRUE(ApplyDiff(oldCursor, diffCursor, result, false)) << what;
    // Bytes left over would mean that the writer and the reader disagree about the diff's layout,
    // even if the output is right.
    EXPECT_TRUE(diffCursor.atEnd()) << what;
    // The size has to match first, because std::equal reads newData.size() bytes from the result
    // without checking its end.
    ASSERT_EQ(result.length(), newData.size()) << what;
    EXPECT_TRUE(std::equal(newData.begin(), newData.end(), result.data())) << what;
    // Method 0 has no size limit. For the others, 16000 new bytes allow a diff of up to 8999; the
    // fixed 1000 leaves room for overhead on small files.
    if (method != 0) {
        EXPECT_LT(diff.length(), newData.size() / 2 + 1000) << what;
    }
}

TEST(RealData, SystemBinaryPairsRoundTripWithEveryMethod) {
    const std::pair<const char*, const char*> candidates[] = {{"/usr/bin/ls", "/usr/bin/dir"},
                                                              {"/usr/bin/cp", "/usr/bin/mv"},
                                                              {"/usr/bin/xz", "/usr/bin/zstd"},
                                                              {"/usr/bin/cmp", "/usr/bin/diff"}};
    int tested = 0;
    for (const auto& [a, b] : candidates) {
        const Bytes oldData = readFile(a), newData = readFile(b);
        // Systems differ in which tools they have, so a pair with an empty read is skipped. The
        // count checked at the end keeps the test from passing with fewer than two pairs compared.
        if (oldData.empty() || newData.empty()) continue;
        ++tested;
        for (int method = 0; method < 3; ++method)
            expectRoundTrip(oldData, newData, method,
                            std::string(a) + " -> " + b + " method " + std::to_string(method));
    }
    EXPECT_GE(tested, 2);
}

// The builds differ in a string's length and in a multiplier, so both data and code can change
// between them.
TEST(RealData, TwoBuildsOfOurOwnProgramRoundTrip) {
    TempDir dir;
    const std::string source = R"C(
#include <stdio.h>
#include <string.h>
static const char* greeting(int n) { return n > 1 ? "hello, " VERSION_TEXT : "hi"; }
int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) printf("%s %zu\n", greeting(argc), strlen(argv[i]) * FACTOR);
    return 0;
}
)C";
    writeFile(dir.path("prog.c"), bytesOf(source));
    const std::string compile = "cc -O2 -o ";
    // The single quotes are for the shell: they let the double quotes reach the compiler, so that
    // VERSION_TEXT expands to a string literal and joins the one before it.
    ASSERT_EQ(
        run(compile + dir.path("v1") + " -DVERSION_TEXT='\"v1\"' -DFACTOR=2 " + dir.path("prog.c")),
        0);
    ASSERT_EQ(run(compile + dir.path("v2") + " -DVERSION_TEXT='\"version two\"' -DFACTOR=3 " +
                  dir.path("prog.c")),
              0);
    const Bytes v1 = readFile(dir.path("v1")), v2 = readFile(dir.path("v2"));
    // With identical builds the round trips would prove little.
    ASSERT_NE(v1, v2);
    for (int method = 0; method < 3; ++method)
        expectRoundTrip(v1, v2, method, "v1 -> v2 method " + std::to_string(method));

    // The same builds through the packer.
    ASSERT_TRUE(CreatePackedFile(dir.path("v2").c_str(), dir.path("v2.packed").c_str(), true));
    ASSERT_TRUE(UnpackPackedFile(dir.path("v2.packed").c_str(), dir.path("v2.out").c_str()));
    EXPECT_EQ(readFile(dir.path("v2.out")), v2);
}

TEST(RealData, FiftyMegabytesOfSyntheticData) {
    std::mt19937_64 rng(10);
    // Text-like blocks with repeats, so matches of every length occur.
    Bytes oldData;
    oldData.reserve(50u << 20);
    std::vector<Bytes> phrases;
    // Phrases are 8 to 127 bytes long, and the fixed seed makes a failing run repeatable.
    for (int i = 0; i < 4000; ++i) phrases.push_back(randomBytes(rng, 8 + rng() % 120, 64));
    // The last phrase may overshoot the 50 MiB mark by up to 126 bytes.
    while (oldData.size() < (50u << 20)) {
        const Bytes& phrase = phrases[rng() % phrases.size()];
        oldData.insert(oldData.end(), phrase.begin(), phrase.end());
    }
    Bytes newData = oldData;
    for (int e = 0; e < 2000; ++e) {
        const size_t at = rng() % newData.size();
        newData[at] = static_cast<uint8_t>(rng());
        // 40 of the 2000 edits also insert 1 to 5000 bytes, which shifts the data behind them, so
        // old and new no longer line up by offset.
        if (e % 50 == 0) {
            const Bytes insert = randomBytes(rng, 1 + rng() % 5000);
            newData.insert(newData.begin() + static_cast<long>(at), insert.begin(), insert.end());
        }
    }
    expectRoundTrip(oldData, newData, 0, "50 MB method 0");
}

}  // namespace
}  // namespace hwpatch::test
