#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "ensemble_body.h"
#include "hwpatch/byte_diff.h"
#include "hwpatch/crc.h"
#include "hwpatch/disassembler.h"
#include "hwpatch/encoded_program.h"
#include "hwpatch/ensemble_patch.h"
#include "hwpatch/lzma2_section.h"
#include "hwpatch/mapped_file.h"

namespace hwpatch {
namespace {

// Fuzzing builds look past CRC mismatches so that mutated patches reach the later steps.
#ifdef HWPATCH_FUZZING
constexpr bool kCheckCrcs = false;
#else
constexpr bool kCheckCrcs = true;
#endif

constexpr uint32_t kMinKind = EXE_WIN_32_X86;
constexpr uint32_t kMaxKind = EXE_MACHO_X64;

// One element of the old file: [baseOffset, baseOffset + baseLength). Every kind is read the
// same way; the element's bytes decide which disassembler takes it.
class PatcherX86_32 {
public:
    PatcherX86_32(const uint8_t* old, uint64_t oldLength) : old_(old), oldLength_(oldLength) {}

    uint64_t baseOffset() const { return baseOffset_; }
    uint64_t baseEnd() const { return uint64_t{baseOffset_} + baseLength_; }

    int readParameters(InputCursor& list) {
        if (!list.readVarint32(baseOffset_) || !list.readVarint32(baseLength_))
            return PATCH_BAD_BASE_REGION;
        if (baseOffset_ > oldLength_ || baseLength_ > oldLength_ - baseOffset_)
            return PATCH_BAD_BASE_REGION;
        return PATCH_OK;
    }

    // This patcher takes no parameters: its predicted group stays empty.
    int predictParameters(OutputStreamGroup&) { return PATCH_OK; }

    int disassembleElement(InputStreamGroup& parameters, OutputStreamGroup& out) {
        if (!parameters.allConsumed()) return PATCH_DIFF_FAILED;
        std::unique_ptr<InstructionProgram> program;
        int status = ParseExecutable(old_ + baseOffset_, baseLength_, program);
        if (status != PATCH_OK) return status;
        status = TrimProgramLabels(*program);
        if (status != PATCH_OK) return status;
        std::unique_ptr<EncodedProgram> encoded;
        status = EncodeInstructionProgram(*program, encoded);
        program.reset();
        if (status != PATCH_OK) return status;
        return StoreEncodedProgram(*encoded, out);
    }

    // Assembly in two steps, so that the corrected element's storage can go before the
    // loaded program (which holds its own copy) is assembled.
    int loadElement(InputStreamGroup& element, std::unique_ptr<EncodedProgram>& program) {
        return LoadEncodedProgram(element, program);
    }
    int assembleElement(EncodedProgram& program, OutputBuffer& assembled) {
        return AssembleEncodedProgram(program, assembled);
    }

private:
    const uint8_t* old_;
    uint64_t oldLength_;
    uint32_t baseOffset_ = 0;
    uint32_t baseLength_ = 0;
};

struct EnsembleApplier {
    const uint8_t* old = nullptr;
    uint64_t oldLength = 0;
    // The old file's mapping when the old data is one: its pages leave resident memory while
    // the old file is not read (between disassembly and the final correction).
    const MappedInputFile* oldFile = nullptr;
    EnsemblePatchHeader header;
    std::vector<PatcherX86_32> patchers;
    OutputBuffer correctedParameters;
    OutputBuffer correctedElements;
};

int ReadElementList(EnsembleApplier& applier, InputCursor& list) {
    uint32_t count = 0;
    if (!list.readVarint32(count)) return PATCH_BAD_HEADER;
    // Each element needs at least a kind byte and two parameter bytes.
    if (count > list.remaining()) return PATCH_BAD_HEADER;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind = 0;
        if (!list.readVarint32(kind) || kind < kMinKind || kind > kMaxKind) return PATCH_BAD_HEADER;
        applier.patchers.emplace_back(applier.old, applier.oldLength);
    }
    // Regions must be disjoint and in file order, as the writer lists them. Every element is
    // disassembled, so without this a few bytes of stream 0 could have the whole old file read
    // once per element; with it all elements together cover at most the old file.
    uint64_t previousEnd = 0;
    for (PatcherX86_32& patcher : applier.patchers) {
        const int status = patcher.readParameters(list);
        if (status != PATCH_OK) return status;
        if (patcher.baseOffset() < previousEnd) return PATCH_BAD_BASE_REGION;
        previousEnd = patcher.baseEnd();
    }
    return list.atEnd() ? PATCH_OK : PATCH_BAD_HEADER;
}

int PredictElementParameters(EnsembleApplier& applier, OutputStreamGroup& predicted) {
    for (PatcherX86_32& patcher : applier.patchers) {
        OutputStreamGroup one;
        const int status = patcher.predictParameters(one);
        if (status != PATCH_OK) return status;
        if (!predicted.writeNested(one)) return PATCH_STREAM_ERROR;
    }
    return PATCH_OK;
}

// Corrects a serialized group (released here) into `storage`. `correction` lies in the decoded
// patch body, whose bytes are read once: their pages go as the correction is applied.
int CorrectStreamGroup(OutputBuffer& serialized, InputCursor& correction,
                       InputStreamGroup& corrected, OutputBuffer& storage) {
    InputCursor source;
    source.init(serialized);
    const bool applied = ApplyDiffToJoined(source, InputCursor(), correction, storage, true);
    serialized.release();
    if (!applied) return PATCH_DIFF_FAILED;
    if (!corrected.init(storage.data(), storage.length())) return PATCH_STREAM_ERROR;
    return PATCH_OK;
}

int DisassembleElements(EnsembleApplier& applier, InputStreamGroup& parameters,
                        OutputStreamGroup& elements) {
    for (PatcherX86_32& patcher : applier.patchers) {
        InputStreamGroup mine;
        if (!parameters.readNested(mine)) return PATCH_STREAM_ERROR;
        OutputStreamGroup program;
        const int status = patcher.disassembleElement(mine, program);
        if (status != PATCH_OK) return status;
        if (!mine.allConsumed()) return PATCH_STREAM_NOT_CONSUMED;
        if (!elements.writeNested(program)) return PATCH_STREAM_ERROR;
    }
    return parameters.allConsumed() ? PATCH_OK : PATCH_STREAM_NOT_CONSUMED;
}

// The size prediction is only a capacity hint for the old file and the rebuilt elements; a
// hint far beyond what the corrected programs could assemble to is not honoured, so a patch
// cannot make the applier reserve memory it will never use. Returns what the rebuilt elements
// alone get: the old file is not copied (see ReassembleElements).
uint64_t reservationFor(const EnsembleApplier& applier, uint64_t correctedBytes) {
    const uint64_t plausible = applier.oldLength + 16 * correctedBytes + (1u << 20);
    const uint64_t hint = std::min<uint64_t>(applier.header.sizePrediction, plausible);
    return hint > applier.oldLength ? hint - applier.oldLength : 0;
}

// The reassembly buffer is the old file followed by the rebuilt elements. Only the elements are
// held here; the final correction reads the old file where it is mapped (ApplyDiffToJoined).
// The statuses and their order are those of assembling each element and then checking that
// it and, after the last, the whole group were consumed; the checks are only taken before
// the last element is assembled, so that the group's storage is released first.
int ReassembleElements(EnsembleApplier& applier, InputStreamGroup& elements,
                       OutputBuffer& assembled) {
    const uint64_t hint = reservationFor(applier, applier.correctedElements.length());
    if (hint > 0 && !assembled.reserve(hint)) return PATCH_STREAM_ERROR;
    bool groupConsumed = applier.patchers.empty() && elements.allConsumed();
    for (size_t i = 0; i < applier.patchers.size(); ++i) {
        InputStreamGroup mine;
        if (!elements.readNested(mine)) return PATCH_STREAM_ERROR;
        std::unique_ptr<EncodedProgram> program;
        int status = applier.patchers[i].loadElement(mine, program);
        if (status != PATCH_OK) return status;
        const bool elementConsumed = mine.allConsumed();
        if (i + 1 == applier.patchers.size()) {
            groupConsumed = elements.allConsumed();
            applier.correctedElements.release();
        }
        status = applier.patchers[i].assembleElement(*program, assembled);
        if (status != PATCH_OK) return status;
        if (!elementConsumed) return PATCH_STREAM_NOT_CONSUMED;
    }
    if (!groupConsumed) return PATCH_STREAM_NOT_CONSUMED;
    applier.correctedElements.release();
    return PATCH_OK;
}

// The decoded body: at first only its front, for streams 0 and 1, once the whole section has
// been checked; whole only when the corrections need it. The largest forms of the elements (while
// they are disassembled) and the whole body are so never in memory together, at the price of
// decoding the section twice. Before the section is checked beyond its front, the streams'
// lengths are held against what they can use (CheckBody): a section that declares more than
// its streams can use is refused before that is decoded.
class PatchBody {
public:
    // PATCH_OK, PATCH_STREAM_ERROR (the section) or PATCH_BAD_HEADER (the group, or a stream
    // longer than it can use). The cursor moves behind the section.
    int open(InputCursor& patch, uint64_t oldLength) {
        section_ = patch;
        uint32_t length = 0;
        const int status = CheckBody(patch, oldLength, kFront, bytes_, length);
        if (status != PATCH_OK) return status;
        uint32_t complete = 0;
        streams_.initFront(bytes_.data(), bytes_.length(), length, complete);  // as checked
        whole_ = bytes_.length() == length;
        // Streams 0 and 1 are small in any patch the writer makes; else hold all from here.
        return complete >= 2 || holdWhole() ? PATCH_OK : PATCH_STREAM_ERROR;
    }
    // Decodes the section again, whole; streams 0 and 1 must not be read after this.
    bool holdWhole() {
        if (whole_) return true;
        InputCursor again = section_;
        OutputBuffer all;
        if (!DecodeLzma2Section(again, all) || !streams_.init(all.data(), all.length()))
            return false;
        bytes_ = std::move(all);
        whole_ = true;
        return true;
    }
    InputCursor& stream(uint32_t i) { return *streams_.stream(i); }

private:
    static constexpr uint64_t kFront = 64u << 10;
    InputCursor section_;
    OutputBuffer bytes_;
    InputStreamGroup streams_;
    bool whole_ = false;
};

int applyBody(EnsembleApplier& applier, InputCursor& patch, OutputBuffer& result) {
    PatchBody body;
    int status = body.open(patch, applier.oldLength);
    if (status != PATCH_OK) return status;

    status = ReadElementList(applier, body.stream(0));
    if (status != PATCH_OK) return status;
    OutputStreamGroup predicted;
    status = PredictElementParameters(applier, predicted);
    if (status != PATCH_OK) return status;
    OutputBuffer serialized;
    if (!predicted.serialize(serialized)) return PATCH_STREAM_ERROR;
    InputStreamGroup parameters;
    status =
        CorrectStreamGroup(serialized, body.stream(1), parameters, applier.correctedParameters);
    if (status != PATCH_OK) return status;
    OutputStreamGroup transformed;
    status = DisassembleElements(applier, parameters, transformed);
    if (status != PATCH_OK) return status;
    if (applier.oldFile) applier.oldFile->releasePages();
    // Joined before the whole body is decoded: joining holds the programs twice for a moment.
    if (!transformed.serialize(serialized)) return PATCH_STREAM_ERROR;
    if (!body.holdWhole()) return PATCH_STREAM_ERROR;
    InputStreamGroup elements;
    status = CorrectStreamGroup(serialized, body.stream(2), elements, applier.correctedElements);
    if (status != PATCH_OK) return status;
    OutputBuffer reassembly;
    status = ReassembleElements(applier, elements, reassembly);
    if (status != PATCH_OK) return status;

    InputCursor old(applier.old, applier.oldLength), elementBytes;
    elementBytes.init(reassembly);
    if (!ApplyDiffToJoined(old, elementBytes, body.stream(3), result, true))
        return PATCH_DIFF_FAILED;
    if (ComputeCrc(result.data(), result.length()) != applier.header.targetCrc && kCheckCrcs)
        return PATCH_CRC_MISMATCH;
    return PATCH_OK;
}

}  // namespace

int ReadPatchHeader(InputCursor& patch, EnsemblePatchHeader& header) {
    uint32_t magic = 0, version = 0;
    if (!patch.readVarint32(magic) || magic != ENSEMBLE_MAGIC) return PATCH_BAD_MAGIC;
    if (!patch.readVarint32(version) || version != ENSEMBLE_VERSION) return PATCH_BAD_VERSION;
    if (!patch.readVarint32(header.sourceCrc) || !patch.readVarint32(header.targetCrc) ||
        !patch.readVarint32(header.sizePrediction))
        return PATCH_BAD_HEADER;
    return PATCH_OK;
}

namespace {

int applyPatch(InputCursor old, const MappedInputFile* oldFile, InputCursor patch,
               OutputBuffer& result) {
    try {
        EnsembleApplier applier;
        int status = ReadPatchHeader(patch, applier.header);
        if (status != PATCH_OK) return status;
        applier.old = old.current();
        applier.oldLength = old.remaining();
        applier.oldFile = oldFile;
        if (ComputeCrc(applier.old, applier.oldLength) != applier.header.sourceCrc && kCheckCrcs)
            return PATCH_CRC_MISMATCH;
        if (oldFile) oldFile->releasePages();  // not read again while the body is decoded
        return applyBody(applier, patch, result);
    } catch (const std::bad_alloc&) {
        return PATCH_STREAM_ERROR;
    }
}

}  // namespace

int ApplyPatchStreams(InputCursor old, InputCursor patch, OutputBuffer& result) {
    return applyPatch(old, nullptr, patch, result);
}

int ApplyPatchFiles(const char* oldPath, const char* patchPath, const char* newPath,
                    int* writeError) {
    if (writeError) *writeError = 0;
    MappedInputFile patch(patchPath);
    if (!patch.isMapped()) return PATCH_CANNOT_READ_PATCH;
    {
        InputCursor dryRun(patch.data(), patch.size());
        EnsemblePatchHeader header;
        const int status = ReadPatchHeader(dryRun, header);
        if (status != PATCH_OK) return status;
    }
    MappedInputFile old(oldPath);
    if (!old.isMapped()) return PATCH_FILE_IO_ERROR;
    OutputBuffer result;
    const int status = applyPatch(InputCursor(old.data(), old.size()), &old,
                                  InputCursor(patch.data(), patch.size()), result);
    old.close();
    patch.close();
    if (status != PATCH_OK) return status;
    const WriteResult written = WriteWholeFile(newPath, result.data(), result.length());
    if (!written.complete(result.length())) {
        if (writeError) *writeError = written.error != 0 ? written.error : EIO;
        return PATCH_FILE_IO_ERROR;
    }
    return PATCH_OK;
}

}  // namespace hwpatch
