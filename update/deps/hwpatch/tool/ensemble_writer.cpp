/*
 * Builds an ensemble patch by doing the reader's derivations in advance and storing only the diffs
 * that correct them. writePatch makes one patch for one set of choices: it pairs elements, stores
 * their programs, fills the four body streams (element list, parameters, elements, final file) and
 * puts a plain header before the packed body. WriteEnsemblePatch calls it for up to three sets of
 * choices, keeps the shortest result and applies it as a check. WriteEnsemblePatchFile wraps that
 * with mapped inputs and one write at the end.
 */
#include "ensemble_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "hwpatch/byte_diff.h"
#include "hwpatch/crc.h"
#include "hwpatch/disassembler.h"
#include "hwpatch/encoded_program.h"
#include "hwpatch/ensemble_patch.h"
#include "hwpatch/lzma2_section.h"
#include "hwpatch/mapped_file.h"
#include "label_alignment.h"
#include "packed_executable.h"

namespace hwpatch::tool {
namespace {

// An LZMA2 uncompressed chunk holds its size minus one in 16 bits, so 65536 bytes is the most it
// can carry.
constexpr uint32_t kStoredChunkMax = 1u << 16;
constexpr uint32_t kNoSuchKind = 8;

bool diff(const uint8_t* from, uint64_t fromLength, const uint8_t* to, uint64_t toLength,
          OutputBuffer& out) {
    InputCursor old(from, fromLength), target(to, toLength);
    return CreateDiff(old, target, out, false, 0);
}

// The reader predicts one empty nested group per element inside a fresh group of ten.
bool predictedParameters(size_t elements, OutputBuffer& out) {
    OutputStreamGroup predicted;
    for (size_t i = 0; i < elements; ++i) {
        OutputStreamGroup none;
        if (!predicted.writeNested(none)) return false;
    }
    return predicted.serialize(out);
}

// The elements of a file whose programs can be read and encoded, as the reader will do.
std::vector<PackedElement> usableElements(const uint8_t* data, uint64_t length) {
    std::vector<PackedElement> found, usable;
    // A failed search is not an error: with no elements the patch becomes a diff of the whole
    // file.
    if (FindPackedElements(data, length, found) != PATCH_OK) return usable;
    for (const PackedElement& element : found) {
        std::unique_ptr<EncodedProgram> encoded;
        // Offsets and lengths are listed as 32-bit varints, so larger ones are left out. The trial
        // encoding is thrown away; only its status counts.
        if (element.length <= 0xFFFFFFFFu && element.offset <= 0xFFFFFFFFu &&
            EncodeElement(data + element.offset, element.length, encoded) == PATCH_OK)
            usable.push_back(element);
    }
    // The reader takes regions only in file order (a universal file's table need not be).
    std::sort(usable.begin(), usable.end(),
              [](const PackedElement& a, const PackedElement& b) { return a.offset < b.offset; });
    return usable;
}

// Returns the program before encoding, because label alignment still has to change it. Null means
// that parsing or trimming failed.
std::unique_ptr<InstructionProgram> readProgram(const uint8_t* data, const PackedElement& e) {
    std::unique_ptr<InstructionProgram> program;
    if (ParseExecutable(data + e.offset, e.length, program) != PATCH_OK ||
        TrimProgramLabels(*program) != PATCH_OK)
        return nullptr;
    return program;
}

// Encodes one program, stores it in a group of its own and nests that group in `into`. The two
// spoils handled here touch only the first program, one in its encoded form and one in its stored
// bytes.
bool storeNested(const InstructionProgram& program, Spoil spoil, bool first,
                 OutputStreamGroup& into) {
    std::unique_ptr<EncodedProgram> encoded;
    if (EncodeInstructionProgram(program, encoded) != PATCH_OK) return false;
    if (first && spoil == Spoil::TWO_PE_TABLES) {
        // Both ops go in front of the program's own, so the pair is there even if the program had
        // no relocation table.
        encoded->ops.insert(encoded->ops.begin(), {OP_PE_RELOC_TABLE, OP_PE64_RELOC_TABLE});
    }
    OutputStreamGroup stored;
    if (StoreEncodedProgram(*encoded, stored) != PATCH_OK) return false;
    if (first && spoil == Spoil::CORRUPT_PROGRAM) {
        // Stream 1 holds the ops. A copy without the last byte replaces it inside the group before
        // the group is nested.
        OutputBuffer& ops = *stored.stream(1);
        OutputBuffer shorter;
        if (!shorter.write(ops.data(), ops.length() - 1)) return false;
        ops = std::move(shorter);
    }
    return into.writeNested(stored);
}

// Rebuilds each new element from its stored program exactly as the reader will, behind the
// old file.
bool reassemble(const uint8_t* oldData, uint64_t oldLength, const OutputBuffer& storedNew,
                size_t elements, OutputBuffer& out) {
    // The old file comes first so that the final diff can copy from it whatever lies outside the
    // elements. An old file of 1000 bytes and elements of 300 and 200 give a buffer of 1500.
    if (!out.write(oldData, oldLength)) return false;
    InputStreamGroup group;
    if (!group.init(storedNew.data(), storedNew.length())) return false;
    for (size_t i = 0; i < elements; ++i) {
        InputStreamGroup one;
        std::unique_ptr<EncodedProgram> program;
        // Programs are loaded from the serialized bytes rather than taken from memory, so the
        // buffer reflects what the patch really carries. They come back in the order they were
        // nested.
        if (!group.readNested(one) || LoadEncodedProgram(one, program) != PATCH_OK) return false;
        if (AssembleEncodedProgram(*program, out) != PATCH_OK) return false;
    }
    return true;
}

}  // namespace

bool WriteStoredLzma2Section(const uint8_t* data, uint64_t length, OutputBuffer& out) {
    if (!out.writeByte(0) || !out.writeSizeVarint32(length)) return false;
    // 70000 bytes become chunks of 65536 and 4464. Empty input makes no chunk, only the start of
    // the section and its end mark.
    for (uint64_t done = 0; done < length;) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(kStoredChunkMax, length - done));
        // Control byte 1 is an uncompressed chunk that resets the dictionary, as the first chunk
        // must; 2 keeps the dictionary. The size minus one follows, high byte first: 300 is stored
        // as 299, 01 2B.
        const uint8_t head[3] = {static_cast<uint8_t>(done == 0 ? 1 : 2),
                                 static_cast<uint8_t>((n - 1) >> 8),
                                 static_cast<uint8_t>((n - 1) & 0xFF)};
        if (!out.write(head, 3) || !out.write(data + done, n)) return false;
        done += n;
    }
    // A zero control byte ends the LZMA2 data.
    return out.writeByte(0);
}

namespace {

bool writePatch(const uint8_t* oldData, uint64_t oldLength, const uint8_t* newData,
                uint64_t newLength, const EnsembleOptions& options, OutputBuffer& patch,
                EnsembleReport* report, std::string& error) {
    // Returns false so that a failing step can set the error and leave in one expression.
    const auto failed = [&](const char* what) {
        error = what;
        return false;
    };
    const Spoil spoil = options.spoil;

    // Pair the old file's elements with the new file's, in order, while their kinds agree.
    std::vector<EnsembleElement> pairs;
    if (options.findElements) {
        const std::vector<PackedElement> olds = usableElements(oldData, oldLength);
        const std::vector<PackedElement> news = usableElements(newData, newLength);
        // Pairing stops at the first difference in kind and does not search further. Elements
        // behind that point, or beyond the shorter list, are covered by the final diff alone.
        for (size_t i = 0; i < olds.size() && i < news.size() && olds[i].kind == news[i].kind; ++i)
            pairs.push_back(
                {olds[i].offset, olds[i].length, news[i].offset, news[i].length, olds[i].kind});
    }

    // Both lists run parallel to `pairs`: index i is the same pair in all three.
    std::vector<std::unique_ptr<InstructionProgram>> oldPrograms, newPrograms;
    for (const EnsembleElement& pair : pairs) {
        oldPrograms.push_back(readProgram(oldData, {pair.oldOffset, pair.oldLength, pair.kind}));
        newPrograms.push_back(readProgram(newData, {pair.newOffset, pair.newLength, pair.kind}));
        if (!oldPrograms.back() || !newPrograms.back()) return failed("cannot read an element");
        // Has to happen before the programs are encoded, since their stored form depends on the
        // label numbering.
        if (options.alignLabels)
            AlignLabels(*oldPrograms.back(), {oldData + pair.oldOffset, pair.oldLength},
                        *newPrograms.back(), {newData + pair.newOffset, pair.newLength});
    }

    OutputStreamGroup body;
    OutputBuffer& elementList = *body.stream(0);
    // A separate copy, so that a spoil changes what the patch claims while `pairs` still decides
    // which programs are stored and reported.
    std::vector<EnsembleElement> listed = pairs;
    if (spoil == Spoil::NOT_EXECUTABLE) listed = {{0, oldLength, 0, 0, EXE_WIN_32_X86}};
    // These spoils change the first entry, so an empty list gets one to change.
    if ((spoil == Spoil::KIND_EIGHT || spoil == Spoil::REGION_OUT_OF_BOUNDS) && listed.empty())
        listed.push_back({0, oldLength, 0, 0, EXE_ELF_64_X64});
    if (spoil == Spoil::KIND_EIGHT) listed[0].kind = kNoSuchKind;
    // For an old file of 1000 bytes and an offset of 200 this gives length 801, so the region ends
    // at 1001.
    if (spoil == Spoil::REGION_OUT_OF_BOUNDS)
        listed[0].oldLength = oldLength - listed[0].oldOffset + 1;
    bool ok = elementList.writeSizeVarint32(listed.size());
    // All kinds come first, then all regions: two elements are laid out as kind, kind, offset,
    // length, offset, length.
    for (const EnsembleElement& e : listed) ok = ok && elementList.writeVarint32(e.kind);
    // Only old regions are listed, because the new elements come from the stored programs.
    for (const EnsembleElement& e : listed)
        ok = ok && elementList.writeSizeVarint32(e.oldOffset) &&
             elementList.writeSizeVarint32(e.oldLength);
    if (spoil == Spoil::STREAM0_TRAILING_BYTE) ok = ok && elementList.writeByte(0);
    if (!ok) return failed("cannot write the element list");

    OutputBuffer predicted, correctedParameters;
    // Uses the listed count, spoiled or not, because the reader predicts from the count it finds
    // in stream 0.
    if (!predictedParameters(listed.size(), predicted))
        return failed("cannot predict the parameters");
    if (spoil == Spoil::PARAMETERS_NOT_EMPTY) {
        OutputStreamGroup corrected;
        // At least one group, so there is a place for the stray byte even when nothing is listed.
        for (size_t i = 0; i < std::max<size_t>(listed.size(), 1); ++i) {
            OutputStreamGroup one;
            if (i == 0) one.stream(0)->writeByte(1);
            corrected.writeNested(one);
        }
        if (!corrected.serialize(correctedParameters)) return failed("cannot spoil the parameters");
    } else {
        // Nothing needs correcting here, so the diff runs between two equal buffers.
        correctedParameters.write(predicted.data(), predicted.length());
    }
    if (spoil == Spoil::BAD_PARAMETER_DIFF) {
        ok = body.stream(1)->writeByte(0x7F);
    } else {
        ok = diff(predicted.data(), predicted.length(), correctedParameters.data(),
                  correctedParameters.length(), *body.stream(1));
    }
    if (!ok) return failed("cannot diff the parameters");

    OutputStreamGroup transformedOld, transformedNew;
    // Both groups are filled in pair order, so related programs sit at matching places for the
    // diff. The old side is never spoiled: the reader derives it from the old file, so damage can
    // reach it only through the new side.
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (!storeNested(*oldPrograms[i], Spoil::NONE, false, transformedOld) ||
            !storeNested(*newPrograms[i], spoil, i == 0, transformedNew))
            return failed("cannot store a program");
    }
    // The programs are not used again, so their memory is released before the diffs run.
    oldPrograms.clear();
    newPrograms.clear();
    // The extra group stands behind the real elements; reassemble reads just pairs.size() of them
    // and does not meet it.
    if (spoil == Spoil::EXTRA_ELEMENT_BYTES) {
        OutputStreamGroup extra;
        extra.stream(0)->writeByte(1);
        transformedNew.writeNested(extra);
    }
    OutputBuffer oldBytes, newBytes;
    if (!transformedOld.serialize(oldBytes) || !transformedNew.serialize(newBytes))
        return failed("cannot serialize the elements");
    if (!diff(oldBytes.data(), oldBytes.length(), newBytes.data(), newBytes.length(),
              *body.stream(2)))
        return failed("cannot diff the elements");

    OutputBuffer reassembly;
    // These two spoils leave a program that may not load or assemble, so the old file alone serves
    // as the reassembly and the patch can still be finished.
    const bool assembled = spoil == Spoil::CORRUPT_PROGRAM || spoil == Spoil::TWO_PE_TABLES
                               ? reassembly.write(oldData, oldLength)
                               : reassemble(oldData, oldLength, newBytes, pairs.size(), reassembly);
    if (!assembled) return failed("cannot reassemble the new elements");
    // Runs over the whole new file, so it also corrects whatever the assembled elements got wrong.
    if (!diff(reassembly.data(), reassembly.length(), newData, newLength, *body.stream(3)))
        return failed("cannot diff the reassembled file");
    if (report) {
        report->elements = pairs;
        report->reassemblyLength = reassembly.length();
    }

    body.setCount(spoil == Spoil::THREE_STREAMS ? 3 : ENSEMBLE_MIN_STREAMS);
    OutputBuffer serialized;
    if (!body.serialize(serialized)) return failed("cannot serialize the body");

    uint32_t sourceCrc = ComputeCrc(oldData, oldLength);
    uint32_t targetCrc = ComputeCrc(newData, newLength);
    // Flipping one bit is enough to make the checksum differ from the true one.
    if (spoil == Spoil::BAD_SOURCE_CRC) sourceCrc ^= 1;
    if (spoil == Spoil::BAD_TARGET_CRC) targetCrc ^= 1;
    // The header is written straight to the patch, ahead of the packed body, so it stays
    // uncompressed.
    const bool headerOk =
        patch.writeVarint32(spoil == Spoil::BAD_MAGIC ? ENSEMBLE_MAGIC + 1 : ENSEMBLE_MAGIC) &&
        patch.writeVarint32(spoil == Spoil::BAD_VERSION ? ENSEMBLE_VERSION + 1
                                                        : ENSEMBLE_VERSION) &&
        patch.writeVarint32(sourceCrc) && patch.writeVarint32(targetCrc) &&
        patch.writeSizeVarint32(reassembly.length());
    if (!headerOk) return failed("cannot write the header");
    const bool packed = options.storedChunks
                            ? WriteStoredLzma2Section(serialized.data(), serialized.length(), patch)
                            : EncodeLzma2Section(serialized.data(), serialized.length(), patch);
    return packed || failed("cannot compress the body");
}

}  // namespace

// Element selection and label alignment are policy: the writer keeps the smallest of the
// patches with aligned labels, with labels in address order, and without elements.
bool WriteEnsemblePatch(const uint8_t* oldData, uint64_t oldLength, const uint8_t* newData,
                        uint64_t newLength, const EnsembleOptions& options, OutputBuffer& patch,
                        EnsembleReport* report, std::string& error) {
    EnsembleReport bestReport;
    OutputBuffer best;
    if (!writePatch(oldData, oldLength, newData, newLength, options, best, &bestReport, error))
        return false;
    // Without pairs the other choices would build the same patch again, and a spoiled patch must
    // keep the form the caller asked for.
    if (options.pickSmallest && options.findElements && options.spoil == Spoil::NONE &&
        !bestReport.elements.empty()) {
        std::vector<EnsembleOptions> others;
        if (options.alignLabels) {
            others.push_back(options);
            others.back().alignLabels = false;
        }
        // Without elements there are no labels, so alignLabels no longer matters in this copy.
        others.push_back(options);
        others.back().findElements = false;
        for (const EnsembleOptions& other : others) {
            OutputBuffer candidate;
            EnsembleReport candidateReport;
            if (!writePatch(oldData, oldLength, newData, newLength, other, candidate,
                            &candidateReport, error))
                return false;
            // With sizes of 900 aligned, 870 unaligned and 880 without elements, the 870 wins. A
            // tie keeps the earlier candidate.
            if (candidate.length() < best.length()) {
                best = std::move(candidate);
                // The report has to move with its patch, or it would list elements that the kept
                // patch does not use.
                bestReport = candidateReport;
            }
        }
    }
    // Like the packer, the writer checks its output by applying it.
    if (options.spoil == Spoil::NONE) {
        OutputBuffer check;
        // The length is compared first so that memcmp stays within the output, and memcmp is
        // skipped for an empty target, whose data pointer may be null.
        if (ApplyPatchStreams(InputCursor(oldData, oldLength),
                              InputCursor(best.data(), best.length()), check) != PATCH_OK ||
            check.length() != newLength ||
            (newLength != 0 && std::memcmp(check.data(), newData, newLength) != 0))
            return error = "the patch does not apply", false;
    }
    if (report) *report = bestReport;
    // The caller's buffer is touched only here, so an earlier failure leaves it as it was. The
    // comma expression sets the error and yields false.
    return patch.write(best.data(), best.length()) || (error = "no memory", false);
}

bool WriteEnsemblePatchFile(const char* oldPath, const char* newPath, const char* patchPath,
                            const EnsembleOptions& options, EnsembleReport* report,
                            std::string& error) {
    MappedInputFile oldFile(oldPath), newFile(newPath);
    // An empty new file cannot be mapped but is a valid target.
    if (!oldFile.isMapped()) return error = "cannot map the old file", false;
    // A descriptor with size 0 tells an empty file from one that could not be opened.
    if (!newFile.isMapped() && !(newFile.hasDescriptor() && newFile.fileSize() == 0))
        return error = "cannot map the new file", false;
    OutputBuffer patch;
    if (!WriteEnsemblePatch(oldFile.data(), oldFile.size(), newFile.data(), newFile.size(), options,
                            patch, report, error))
        return false;
    // The patch is complete in memory by now, so no earlier failure creates or changes the file at
    // patchPath.
    if (!WriteWholeFile(patchPath, patch.data(), patch.length()).complete(patch.length()))
        return error = "cannot write the patch", false;
    return true;
}

}  // namespace hwpatch::tool
