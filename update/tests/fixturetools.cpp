/*
 * Packs bytes in memory as a plain packed file, with the checksum taken from the unpacked input.
 */
#include "fixturetools.h"

#include <hwpatch/crc.h>
#include <hwpatch/packed_file.h>
#include <hwpatch/streams.h>

namespace testsupport {

QByteArray makePlainPacked(const QByteArray& data) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    const auto length = static_cast<uint64_t>(data.size());
    hwpatch::OutputBuffer packed;
    if (!hwpatch::WritePlainPacked(bytes, length, packed, hwpatch::ComputeCrc(bytes, length)))
        return {};
    // Copies the bytes, because the buffer ends with this function.
    return QByteArray(reinterpret_cast<const char*>(packed.data()),
                      static_cast<int>(packed.length()));
}

}  // namespace testsupport
