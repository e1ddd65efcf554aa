// Ensemble patches made by the test-side writer and applied by the engine: round trips for
// every kind, the status of every malformed patch, and sizes on real releases.
#include <gtest/gtest.h>

#include <cstdio>

#include "ensemble_writer.h"
#include "executable_support.h"
#include "hwpatch/byte_diff.h"
#include "hwpatch/crc.h"
#include "hwpatch/ensemble_patch.h"
#include "hwpatch/lzma2_section.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

using tool::EnsembleOptions;
using tool::EnsembleReport;
using tool::Spoil;

Bytes makePatch(const Bytes& oldData, const Bytes& newData, const EnsembleOptions& options,
                EnsembleReport* report = nullptr) {
    OutputBuffer patch;
    std::string error;
    EXPECT_TRUE(tool::WriteEnsemblePatch(oldData.data(), oldData.size(), newData.data(),
                                         newData.size(), options, patch, report, error))
        << error;
    return bytesOf(patch);
}

int applyPatch(const Bytes& oldData, const Bytes& patch, Bytes* result = nullptr) {
    OutputBuffer out;
    const int status = ApplyPatchStreams(InputCursor(oldData.data(), oldData.size()),
                                         InputCursor(patch.data(), patch.size()), out);
    if (result) *result = bytesOf(out);
    return status;
}

TEST(Ensemble, EveryKindRoundTripsThroughItsElements) {
    for (const BuiltPair& pair : BuiltPairs()) {
        SCOPED_TRACE(pair.name);
        const Bytes oldData = readFile(BuiltExecutable(pair.name, 1));
        const Bytes newData = readFile(BuiltExecutable(pair.name, 2));
        for (bool align : {false, true}) {
            EnsembleOptions options;
            options.alignLabels = align;
            options.pickSmallest = false;
            EnsembleReport report;
            const Bytes patch = makePatch(oldData, newData, options, &report);
            ASSERT_EQ(report.elements.size(), 1u);
            EXPECT_EQ(report.elements[0].kind, pair.kind);
            if (std::string(pair.name) == "fat") {
                EXPECT_GT(report.elements[0].oldOffset, 0u);
            }
            Bytes result;
            ASSERT_EQ(applyPatch(oldData, patch, &result), PATCH_OK);
            EXPECT_EQ(result, newData);
        }
    }
}

TEST(Ensemble, AZeroElementPatchIsAByteDiffInEnsembleForm) {
    std::mt19937_64 rng(3);
    const Bytes oldData = randomBytes(rng, 50000, 16);
    const Bytes newData = mutate(rng, oldData, 20);
    EnsembleOptions options;
    options.findElements = false;
    options.storedChunks = true;
    const Bytes patch = makePatch(oldData, newData, options);
    // Header: magic, version, CRCs, size prediction; then a stored LZMA2 section whose group's
    // stream 0 is the single byte 00.
    EXPECT_EQ(toHex(patch).substr(0, 23), "C3 DE D5 03 88 B7 CB 09");
    Bytes result;
    ASSERT_EQ(applyPatch(oldData, patch, &result), PATCH_OK);
    EXPECT_EQ(result, newData);
    // Bytes after the section are ignored; the size prediction is only a hint.
    Bytes trailing = patch;
    trailing.push_back(0x77);
    EXPECT_EQ(applyPatch(oldData, trailing), PATCH_OK);
    // Executables work in this form too, and an empty new file is a valid target.
    const Bytes sh = readFile("/bin/sh");
    EXPECT_EQ(applyPatch(sh, makePatch(sh, {}, options), &result), PATCH_OK);
    EXPECT_TRUE(result.empty());
}

// Applies `patch` through the files: the status, and whether the output kept its old content.
struct FileOutcome {
    int status;
    bool outputUntouched;
};

FileOutcome applyFiles(const TempDir& dir, const Bytes* oldData, const Bytes& patch,
                       const std::string& outName = "out") {
    if (oldData)
        writeFile(dir.path("old"), *oldData);
    else
        std::remove(dir.path("old").c_str());
    writeFile(dir.path("patch"), patch);
    const std::string out = dir.path(outName);
    writeFile(dir.path("out"), bytesOf("keep"));
    const int status =
        ApplyPatchFiles(dir.path("old").c_str(), dir.path("patch").c_str(), out.c_str());
    return {status, readFile(dir.path("out")) == bytesOf("keep")};
}

TEST(Ensemble, EveryMalformedPatchHasItsStatusAndWritesNothing) {
    const Bytes oldData = readFile(BuiltExecutable("pe32", 1));
    const Bytes newData = readFile(BuiltExecutable("pe32", 2));
    const auto spoiled = [&](Spoil spoil, const Bytes& old = {}) {
        EnsembleOptions options;
        options.spoil = spoil;
        options.storedChunks = true;
        return makePatch(old.empty() ? oldData : old, newData, options);
    };
    const Bytes good = spoiled(Spoil::NONE);
    Bytes cutBody = good;
    cutBody.resize(good.size() - 10);
    const Bytes text = bytesOf(std::string(5000, 't'));
    struct Case {
        const char* what;
        Bytes patch;
        bool oldPresent;
        int status;
        const Bytes* old = nullptr;
    } cases[] = {
        {"valid", good, true, PATCH_OK},
        {"empty patch", {}, true, PATCH_CANNOT_READ_PATCH},
        {"bad magic, no old file", spoiled(Spoil::BAD_MAGIC), false, PATCH_BAD_MAGIC},
        {"bad version", spoiled(Spoil::BAD_VERSION), true, PATCH_BAD_VERSION},
        {"header cut after the version", Bytes(good.begin(), good.begin() + 9), true,
         PATCH_BAD_HEADER},
        {"valid header, no old file", good, false, PATCH_FILE_IO_ERROR},
        {"old file's CRC", spoiled(Spoil::BAD_SOURCE_CRC), true, PATCH_CRC_MISMATCH},
        {"result's CRC", spoiled(Spoil::BAD_TARGET_CRC), true, PATCH_CRC_MISMATCH},
        {"body cut short", cutBody, true, PATCH_STREAM_ERROR},
        {"three streams", spoiled(Spoil::THREE_STREAMS), true, PATCH_BAD_HEADER},
        {"kind 8", spoiled(Spoil::KIND_EIGHT), true, PATCH_BAD_HEADER},
        {"byte after the element list", spoiled(Spoil::STREAM0_TRAILING_BYTE), true,
         PATCH_BAD_HEADER},
        {"region past the old file", spoiled(Spoil::REGION_OUT_OF_BOUNDS), true,
         PATCH_BAD_BASE_REGION},
        {"parameters not empty", spoiled(Spoil::PARAMETERS_NOT_EMPTY), true, PATCH_DIFF_FAILED},
        {"parameter correction not a diff", spoiled(Spoil::BAD_PARAMETER_DIFF), true,
         PATCH_DIFF_FAILED},
        {"bytes left in the elements", spoiled(Spoil::EXTRA_ELEMENT_BYTES), true,
         PATCH_STREAM_NOT_CONSUMED},
        {"program stream cut", spoiled(Spoil::CORRUPT_PROGRAM), true, PATCH_PROGRAM_READ_FAILED},
        {"no executable in the element", spoiled(Spoil::NOT_EXECUTABLE, text), true,
         PATCH_NO_DISASSEMBLER, &text},
        {"two PE tables", spoiled(Spoil::TWO_PE_TABLES), true, PATCH_ASSEMBLY_FAILED},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileOutcome outcome =
            applyFiles(dir, c.oldPresent ? (c.old ? c.old : &oldData) : nullptr, c.patch);
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == PATCH_OK)
            EXPECT_EQ(readFile(dir.path("out")), newData);
        else
            EXPECT_TRUE(outcome.outputUntouched);
    }
    const Bytes empty;
    EXPECT_EQ(applyFiles(dir, &empty, good).status, PATCH_FILE_IO_ERROR);
    EXPECT_EQ(applyFiles(dir, &oldData, good, "missing/out").status, PATCH_FILE_IO_ERROR);
}

Bytes plainDiffInLzma2(const Bytes& oldData, const Bytes& newData) {
    OutputBuffer diff, packed;
    InputCursor from(oldData.data(), oldData.size()), to(newData.data(), newData.size());
    EXPECT_TRUE(CreateDiff(from, to, diff, false, 0));
    EXPECT_TRUE(EncodeLzma2Section(diff.data(), diff.length(), packed));
    return bytesOf(packed);
}

// Real releases: the patch applies, and is never larger than the plain byte diff in LZMA2 by
// more than the ensemble's own header and group (the writer falls back to no elements when
// they do not pay off).
TEST(Ensemble, RealReleasesPatchSmallerThanAPlainDiff) {
    const std::vector<RealPair> pairs = RealPairs();
    if (pairs.empty()) GTEST_SKIP() << "no real executables in the cache";
    for (const RealPair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const Bytes oldData = readFile(pair.oldPath), newData = readFile(pair.newPath);
        EnsembleReport report;
        const Bytes patch = makePatch(oldData, newData, EnsembleOptions(), &report);
        Bytes result;
        ASSERT_EQ(applyPatch(oldData, patch, &result), PATCH_OK);
        EXPECT_EQ(result, newData);
        const size_t plain = plainDiffInLzma2(oldData, newData).size();
        EXPECT_LE(patch.size(), plain + 128);
        std::printf("%-26s elements %zu ensemble %zu plain %zu\n", pair.name.c_str(),
                    report.elements.size(), patch.size(), plain);
    }
}

}  // namespace
}  // namespace hwpatch::test
