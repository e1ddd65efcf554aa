// Ensemble patches made by the test-side writer and applied by the engine: round trips for
// every kind, the status of every malformed patch, and sizes on real releases.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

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
    const std::string longName(250, 'n');  // within the 255-byte limit of a name
    EXPECT_EQ(applyFiles(dir, &oldData, good, longName).status, PATCH_OK);
    EXPECT_EQ(readFile(dir.path(longName)), newData);
}

struct Region {
    uint32_t offset, length;
};

// A patch whose element list names `regions` (all of `kind`) and whose parameter correction is
// right; the element correction is empty and the final correction is `finalCorrection`, so a
// list the reader accepts fails later.
Bytes patchListing(const Bytes& oldData, uint32_t kind, const std::vector<Region>& regions,
                   const Bytes& finalCorrection = {}) {
    OutputStreamGroup body, predicted;
    OutputBuffer& list = *body.stream(0);
    EXPECT_TRUE(list.writeSizeVarint32(regions.size()));
    for (size_t i = 0; i < regions.size(); ++i) EXPECT_TRUE(list.writeVarint32(kind));
    for (const Region& r : regions)
        EXPECT_TRUE(list.writeVarint32(r.offset) && list.writeVarint32(r.length));
    for (size_t i = 0; i < regions.size(); ++i) {
        OutputStreamGroup none;
        EXPECT_TRUE(predicted.writeNested(none));
    }
    OutputBuffer parameters, serialized, patch;
    EXPECT_TRUE(predicted.serialize(parameters));
    InputCursor from(parameters.data(), parameters.length()), to = from;
    EXPECT_TRUE(CreateDiff(from, to, *body.stream(1), false, 0));
    body.setCount(ENSEMBLE_MIN_STREAMS);
    EXPECT_TRUE(body.stream(3)->write(finalCorrection.data(), finalCorrection.size()));
    EXPECT_TRUE(body.serialize(serialized));
    EXPECT_TRUE(patch.writeVarint32(ENSEMBLE_MAGIC) && patch.writeVarint32(ENSEMBLE_VERSION) &&
                patch.writeVarint32(ComputeCrc(oldData.data(), oldData.size())) &&
                patch.writeVarint32(0) && patch.writeVarint32(0));
    EXPECT_TRUE(EncodeLzma2Section(serialized.data(), serialized.length(), patch));
    return bytesOf(patch);
}

// Every element is disassembled, so regions that overlap or repeat would let a patch of a few
// bytes have the whole old file read once per element.
TEST(Ensemble, ElementRegionsMustBeDisjointAndInFileOrder) {
    const Bytes oldData = readFile(BuiltExecutable("pe64", 1));
    const uint32_t n = static_cast<uint32_t>(oldData.size()), half = n / 2;
    const std::vector<Region> wholeFile64(64, Region{0, n});
    const struct {
        const char* what;
        std::vector<Region> regions;
        int status;
    } cases[] = {
        {"64 elements each covering the whole old file", wholeFile64, PATCH_BAD_BASE_REGION},
        {"one region twice", {{0, half}, {0, half}}, PATCH_BAD_BASE_REGION},
        {"the second begins inside the first", {{0, half}, {half - 1, 2}}, PATCH_BAD_BASE_REGION},
        {"disjoint, last first", {{half, half}, {0, half}}, PATCH_BAD_BASE_REGION},
        // Accepted lists reach the disassemblers: the first region here is no executable ...
        {"adjacent, in order", {{16, 16}, {32, 16}}, PATCH_NO_DISASSEMBLER},
        // ... and here the whole image is one, then the empty region at its end is none.
        {"the whole file, then nothing at its end", {{0, n}, {n, 0}}, PATCH_NO_DISASSEMBLER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(applyPatch(oldData, patchListing(oldData, EXE_WIN_32_X64, c.regions)), c.status);
    }
    EXPECT_LT(patchListing(oldData, EXE_WIN_32_X64, wholeFile64).size(), 100u);
}

// The body is checked whole before its front is used, and held whole from the start when the
// element list does not fit the front: a corrupt section fails first whatever its size.
TEST(Ensemble, ACorruptSectionFailsBeforeTheElementListWhateverTheBodySize) {
    const Bytes oldData = readFile(BuiltExecutable("pe64", 1));
    const uint32_t half = static_cast<uint32_t>(oldData.size()) / 2;
    std::mt19937_64 rng(21);
    // A final correction that adds 300,000 bytes: far more than the front of the body.
    const Bytes added = randomBytes(rng, 300000);
    InputCursor nothing, fresh(added.data(), added.size());
    OutputBuffer diff;
    ASSERT_TRUE(CreateDiff(nothing, fresh, diff, false, 0));
    const Bytes largeFinal = bytesOf(diff);
    const std::vector<Region> twice{{0, half}, {0, half}};
    // Fewer than the old file has bytes (more could not all be disassembled), more than the front
    // holds.
    const std::vector<Region> manyEmpty(30000, Region{0, 0});
    const struct {
        const char* what;
        const std::vector<Region>& regions;
        const Bytes finalCorrection;
        int status;
    } cases[] = {
        {"small body", twice, {}, PATCH_BAD_BASE_REGION},
        {"large final correction", twice, largeFinal, PATCH_BAD_BASE_REGION},
        {"large element list", manyEmpty, {}, PATCH_NO_DISASSEMBLER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes patch = patchListing(oldData, EXE_WIN_32_X64, c.regions, c.finalCorrection);
        EXPECT_EQ(applyPatch(oldData, patch), c.status);
        EXPECT_EQ(applyPatch(oldData, Bytes(patch.begin(), patch.end() - 8)), PATCH_STREAM_ERROR);
    }
}

// A patch for `oldData` whose body group holds exactly `streams`.
Bytes patchOfStreams(const Bytes& oldData, const std::vector<Bytes>& streams, uint32_t targetCrc) {
    OutputStreamGroup body;
    body.setCount(static_cast<uint32_t>(streams.size()));
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_TRUE(body.stream(i)->write(streams[i].data(), streams[i].size()));
    OutputBuffer serialized, patch;
    EXPECT_TRUE(body.serialize(serialized));
    EXPECT_TRUE(patch.writeVarint32(ENSEMBLE_MAGIC) && patch.writeVarint32(ENSEMBLE_VERSION) &&
                patch.writeVarint32(ComputeCrc(oldData.data(), oldData.size())) &&
                patch.writeVarint32(targetCrc) && patch.writeVarint32(0));
    EXPECT_TRUE(EncodeLzma2Section(serialized.data(), serialized.length(), patch));
    return bytesOf(patch);
}

// Each stream of the body is held against what it can use before the body is decoded further:
// the element list against its count, each correction against its diff's new length (and the
// parameters' and, without elements, the elements' against the group they make), and the
// streams behind the fourth against nothing.
TEST(Ensemble, BodyStreamsLongerThanTheyCanUseAreRefused) {
    const auto with = [](Bytes b, size_t n, uint8_t fill) {
        b.insert(b.end(), n, fill);
        return b;
    };
    const Bytes oldData = bytesOf("sixteen bytes ..");
    // The 15 bytes of an empty group as they are: one triple (15, 0, 0) and 15 zero differences.
    const Bytes identity = with(hex("00 0F 03 0F 00 1E 00 00"), 15, 0);
    const Bytes emptyDiff = hex("00 00 00 00 00");
    const uint32_t emptyCrc = ComputeCrc(nullptr, 0);
    // Kind 1 and the region [0, 0) seventeen times.
    const Bytes seventeenElements = with(with(hex("11"), 17, 1), 34, 0);
    const struct {
        const char* what;
        std::vector<Bytes> streams;
        int status;
    } cases[] = {
        {"no elements, an empty new file", {hex("00"), identity, identity, emptyDiff}, PATCH_OK},
        {"bytes behind the final diff that fit its bound",
         {hex("00"), identity, identity, with(emptyDiff, 40, 0)},
         PATCH_OK},
        {"bytes behind the final diff beyond its bound",
         {hex("00"), identity, identity, with(emptyDiff, 50, 0)},
         PATCH_BAD_HEADER},
        {"an empty fifth stream", {hex("00"), identity, identity, emptyDiff, {}}, PATCH_OK},
        {"a fifth stream with a byte",
         {hex("00"), identity, identity, emptyDiff, hex("00")},
         PATCH_BAD_HEADER},
        {"a parameter correction to 61 bytes without elements",
         {hex("00"), with(hex("00 3D 03 00 3D"), 61, 0), identity, emptyDiff},
         PATCH_BAD_HEADER},
        {"an element correction to 61 bytes without elements",
         {hex("00"), identity, with(hex("00 3D 03 00 3D"), 61, 0), emptyDiff},
         PATCH_BAD_HEADER},
        {"a correction whose new length does not parse",
         {hex("00"), identity, identity, hex("00 FF FF FF FF FF")},
         PATCH_BAD_HEADER},
        {"more elements than the old file has bytes",
         {seventeenElements, identity, identity, emptyDiff},
         PATCH_BAD_HEADER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes result;
        EXPECT_EQ(applyPatch(oldData, patchOfStreams(oldData, c.streams, emptyCrc), &result),
                  c.status);
        if (c.status == PATCH_OK) {
            EXPECT_TRUE(result.empty());
        }
    }
}

// A universal file's table may list its slices in any order; the writer lists them in file
// order, as the reader requires.
TEST(Ensemble, AUniversalFileWhoseTableRunsBackwardsPatchesThroughBothSlices) {
    const auto universal = [](int version) {
        const Bytes x64 = readFile(BuiltExecutable("macho64", version));
        const Bytes x86 = readFile(BuiltExecutable("macho32", version));
        const auto aligned = [](size_t v) { return (v + 4095) & ~size_t{4095}; };
        const size_t first = 4096, second = aligned(first + x86.size());
        Bytes file(second + x64.size(), 0);
        const auto putBig = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        };
        putBig(0, 0xCAFEBABE), putBig(4, 2);
        // Table: the x86-64 slice (stored second) first, then the i386 slice.
        putBig(8, 0x01000007), putBig(16, uint32_t(second)), putBig(20, uint32_t(x64.size()));
        putBig(28, 7), putBig(36, uint32_t(first)), putBig(40, uint32_t(x86.size()));
        std::copy(x86.begin(), x86.end(), file.begin() + first);
        std::copy(x64.begin(), x64.end(), file.begin() + second);
        return file;
    };
    const Bytes oldData = universal(1), newData = universal(2);
    EnsembleOptions options;
    options.pickSmallest = false;
    EnsembleReport report;
    const Bytes patch = makePatch(oldData, newData, options, &report);
    ASSERT_EQ(report.elements.size(), 2u);
    EXPECT_EQ(report.elements[0].kind, EXE_MACHO_X86);
    EXPECT_LT(report.elements[0].oldOffset, report.elements[1].oldOffset);
    Bytes result;
    ASSERT_EQ(applyPatch(oldData, patch, &result), PATCH_OK);
    EXPECT_EQ(result, newData);
}

Bytes plainDiffInLzma2(const Bytes& oldData, const Bytes& newData) {
    OutputBuffer diff, packed;
    InputCursor from(oldData.data(), oldData.size()), to(newData.data(), newData.size());
    EXPECT_TRUE(CreateDiff(from, to, diff, false, 0));
    EXPECT_TRUE(EncodeLzma2Section(diff.data(), diff.length(), packed));
    return bytesOf(packed);
}

// Real releases: the element form applies on every kind, and where the format gives it
// something to work with it beats the plain byte diff in LZMA2 by a real margin: most in PE
// images, whose base relocation tables become label references, least in ELF x86-64 and
// Mach-O, which have relative references only. ARM code gains nothing (its rarely used branch
// labels are trimmed back to bytes), so it makes no claim there.
TEST(Ensemble, RealReleasesPatchSmallerThanAPlainDiff) {
    const std::vector<RealPair> pairs = RealPairs();
    if (pairs.empty()) GTEST_SKIP() << "no real executables in the cache";
    const std::map<uint32_t, double> mostOfPlain = {{EXE_WIN_32_X86, 0.65},
                                                    {EXE_WIN_32_X64, 0.9},
                                                    {EXE_ELF_64_X64, 0.96},
                                                    {EXE_MACHO_X64, 0.97}};
    for (const RealPair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const Bytes oldData = readFile(pair.oldPath), newData = readFile(pair.newPath);
        EnsembleOptions options;
        options.pickSmallest = false;  // the element form itself, never the plain fallback
        EnsembleReport report;
        const Bytes patch = makePatch(oldData, newData, options, &report);
        ASSERT_EQ(report.elements.size(), 1u);
        EXPECT_EQ(report.elements[0].kind, pair.kind);
        Bytes result;
        ASSERT_EQ(applyPatch(oldData, patch, &result), PATCH_OK);
        EXPECT_EQ(result, newData);
        const size_t plain = plainDiffInLzma2(oldData, newData).size();
        std::printf("%-26s ensemble %zu plain %zu\n", pair.name.c_str(), patch.size(), plain);
        const auto bound = mostOfPlain.find(pair.kind);
        if (bound != mostOfPlain.end()) EXPECT_LE(double(patch.size()), bound->second * plain);
    }
}

}  // namespace
}  // namespace hwpatch::test
