#include "fixturetools.h"

#include <hwpatch/byte_diff.h>
#include <hwpatch/crc.h>
#include <hwpatch/lzma2_section.h>
#include <hwpatch/packed_file.h>
#include <hwpatch/streams.h>

#include "ensemblepatch.h"

namespace testsupport {

namespace {

using hwpatch::InputCursor;
using hwpatch::OutputBuffer;

const uint8_t* bytes(const QByteArray& data) {
    return reinterpret_cast<const uint8_t*>(data.constData());
}

QByteArray toByteArray(const OutputBuffer& buffer) {
    return QByteArray(reinterpret_cast<const char*>(buffer.data()),
                      static_cast<int>(buffer.length()));
}

// A header-less method-0 diff from a to b appended to out.
bool appendDiff(const QByteArray& a, const QByteArray& b, OutputBuffer* out) {
    InputCursor from(bytes(a), static_cast<uint64_t>(a.size()));
    InputCursor to(bytes(b), static_cast<uint64_t>(b.size()));
    return hwpatch::CreateDiff(from, to, *out, false, 0);
}

}  // namespace

QByteArray makeZeroElementEnsemble(const QByteArray& oldData, const QByteArray& newData) {
    // The reader predicts an empty ten-stream group for the parameters and for the elements.
    hwpatch::OutputStreamGroup empty;
    OutputBuffer emptyBytes;
    if (!empty.serialize(emptyBytes)) return {};
    const QByteArray predicted = toByteArray(emptyBytes);

    hwpatch::OutputStreamGroup body;
    if (!body.setCount(4) || !body.stream(0)->writeVarint32(0) ||
        !appendDiff(predicted, predicted, body.stream(1)) ||
        !appendDiff(predicted, predicted, body.stream(2)) ||
        !appendDiff(oldData, newData, body.stream(3)))
        return {};
    OutputBuffer serialized;
    if (!body.serialize(serialized)) return {};

    OutputBuffer patch;
    const auto crc = [](const QByteArray& d) {
        return hwpatch::ComputeCrc(bytes(d), static_cast<uint64_t>(d.size()));
    };
    if (!patch.writeVarint32(ensemblepatch::ENSEMBLE_MAGIC) ||
        !patch.writeVarint32(ensemblepatch::ENSEMBLE_VERSION) ||
        !patch.writeVarint32(crc(oldData)) || !patch.writeVarint32(crc(newData)) ||
        !patch.writeVarint32(static_cast<uint32_t>(newData.size())) ||
        !hwpatch::EncodeLzma2Section(serialized.data(), serialized.length(), patch))
        return {};
    return toByteArray(patch);
}

QByteArray makePlainPacked(const QByteArray& data) {
    OutputBuffer packed;
    const uint32_t crc = hwpatch::ComputeCrc(bytes(data), static_cast<uint64_t>(data.size()));
    if (!hwpatch::WritePlainPacked(bytes(data), static_cast<uint64_t>(data.size()), packed, crc))
        return {};
    return toByteArray(packed);
}

}  // namespace testsupport
