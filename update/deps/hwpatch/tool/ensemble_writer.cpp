#include "ensemble_writer.h"

#include <algorithm>

#include "hwpatch/byte_diff.h"
#include "hwpatch/crc.h"
#include "hwpatch/ensemble_patch.h"
#include "hwpatch/lzma2_section.h"
#include "hwpatch/mapped_file.h"

namespace hwpatch::tool {
namespace {

constexpr uint32_t kStoredChunkMax = 1u << 16;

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

}  // namespace

bool WriteStoredLzma2Section(const uint8_t* data, uint64_t length, OutputBuffer& out) {
    if (!out.writeByte(0) || !out.writeSizeVarint32(length)) return false;
    for (uint64_t done = 0; done < length;) {
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(kStoredChunkMax, length - done));
        const uint8_t head[3] = {static_cast<uint8_t>(done == 0 ? 1 : 2),
                                 static_cast<uint8_t>((n - 1) >> 8),
                                 static_cast<uint8_t>((n - 1) & 0xFF)};
        if (!out.write(head, 3) || !out.write(data + done, n)) return false;
        done += n;
    }
    return out.writeByte(0);
}

bool WriteEnsemblePatch(const uint8_t* oldData, uint64_t oldLength, const uint8_t* newData,
                        uint64_t newLength, const EnsembleOptions& options, OutputBuffer& patch,
                        EnsembleReport* report, std::string& error) {
    const auto failed = [&](const char* what) {
        error = what;
        return false;
    };
    OutputStreamGroup body;
    OutputBuffer& elementList = *body.stream(0);
    if (!elementList.writeVarint32(0)) return failed("cannot write the element list");
    if (options.spoil == Spoil::STREAM0_TRAILING_BYTE && !elementList.writeByte(0))
        return failed("cannot write the element list");

    OutputBuffer predicted;
    if (!predictedParameters(0, predicted)) return failed("cannot predict the parameters");
    if (!diff(predicted.data(), predicted.length(), predicted.data(), predicted.length(),
              *body.stream(1)))
        return failed("cannot diff the parameters");

    OutputStreamGroup transformed;
    OutputBuffer transformedBytes;
    if (!transformed.serialize(transformedBytes)) return failed("cannot serialize the elements");
    if (!diff(transformedBytes.data(), transformedBytes.length(), transformedBytes.data(),
              transformedBytes.length(), *body.stream(2)))
        return failed("cannot diff the elements");

    if (!diff(oldData, oldLength, newData, newLength, *body.stream(3)))
        return failed("cannot diff the reassembled file");
    if (report) report->reassemblyLength = oldLength;

    if (options.spoil == Spoil::THREE_STREAMS)
        body.setCount(3);
    else
        body.setCount(ENSEMBLE_MIN_STREAMS);
    OutputBuffer serialized;
    if (!body.serialize(serialized)) return failed("cannot serialize the body");

    uint32_t sourceCrc = ComputeCrc(oldData, oldLength);
    uint32_t targetCrc = ComputeCrc(newData, newLength);
    if (options.spoil == Spoil::BAD_SOURCE_CRC) sourceCrc ^= 1;
    if (options.spoil == Spoil::BAD_TARGET_CRC) targetCrc ^= 1;
    const bool headerOk =
        patch.writeVarint32(options.spoil == Spoil::BAD_MAGIC ? ENSEMBLE_MAGIC + 1
                                                              : ENSEMBLE_MAGIC) &&
        patch.writeVarint32(options.spoil == Spoil::BAD_VERSION ? ENSEMBLE_VERSION + 1
                                                                : ENSEMBLE_VERSION) &&
        patch.writeVarint32(sourceCrc) && patch.writeVarint32(targetCrc) &&
        patch.writeSizeVarint32(oldLength);
    if (!headerOk) return failed("cannot write the header");
    const bool packed = options.storedChunks
                            ? WriteStoredLzma2Section(serialized.data(), serialized.length(), patch)
                            : EncodeLzma2Section(serialized.data(), serialized.length(), patch);
    return packed || failed("cannot compress the body");
}

bool WriteEnsemblePatchFile(const char* oldPath, const char* newPath, const char* patchPath,
                            const EnsembleOptions& options, EnsembleReport* report,
                            std::string& error) {
    MappedInputFile oldFile(oldPath), newFile(newPath);
    // An empty new file cannot be mapped but is a valid target.
    if (!oldFile.isMapped()) return error = "cannot map the old file", false;
    if (!newFile.isMapped() && !(newFile.hasDescriptor() && newFile.fileSize() == 0))
        return error = "cannot map the new file", false;
    OutputBuffer patch;
    if (!WriteEnsemblePatch(oldFile.data(), oldFile.size(), newFile.data(), newFile.size(), options,
                            patch, report, error))
        return false;
    if (!WriteWholeFile(patchPath, patch.data(), patch.length()).complete(patch.length()))
        return error = "cannot write the patch", false;
    return true;
}

}  // namespace hwpatch::tool
