// LZMA2 section glue over liblzma's raw LZMA2 coder. Only the framing (property byte and
// unpacked size in front of the raw chunk stream) belongs to the format.
#include <lzma.h>

#include <algorithm>
#include <string>

#include "hwpatch/lzma2_section.h"
#include "log_lines.h"

namespace hwpatch {
namespace {

// Result codes reported in "Error uncompressing data N", numbered as the LZMA SDK numbers them
// so that logs read the same whatever coder sits underneath.
constexpr int kSzOk = 0;
constexpr int kSzErrorData = 1;
constexpr int kSzErrorMem = 2;
constexpr int kSzErrorUnsupported = 4;
constexpr int kSzErrorInputEof = 6;

constexpr uint8_t kMaxProperty = 40;
constexpr uint32_t kMinDictionary = 4096;

#ifdef HWPATCH_FUZZING
constexpr uint32_t kMaxUnpackedSize = 64u
                                      << 20;  // keeps fuzzing runs inside the sanitizers' limits
#else
constexpr uint32_t kMaxUnpackedSize = 0xFFFFFFFFu;
#endif

class LzmaStream {
public:
    LzmaStream() = default;
    ~LzmaStream() { lzma_end(&strm); }
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    lzma_stream strm = LZMA_STREAM_INIT;
};

int sdkCode(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEM_ERROR:
        case LZMA_MEMLIMIT_ERROR:
            return kSzErrorMem;
        case LZMA_OPTIONS_ERROR:
            return kSzErrorUnsupported;
        default:
            return kSzErrorData;
    }
}

bool failDecode(int code) {
    LogError("Error uncompressing data " + std::to_string(code));
    return false;
}

// Smallest LZMA2 dictionary (2^k or 3*2^k, at least 4 KiB) that holds `n` bytes, capped at the
// level's own dictionary: a larger one would never be used and costs encoder memory.
uint32_t dictionaryFor(uint64_t n, uint32_t levelDictionary) {
    for (uint8_t p = 0; p < kMaxProperty; ++p) {
        const uint32_t size = Lzma2DictionarySize(p);
        if (size >= levelDictionary) return levelDictionary;
        if (size >= n) return size;
    }
    return levelDictionary;
}

bool encode(const uint8_t* data, uint64_t n, OutputBuffer& out) {
    if (n > 0xFFFFFFFFull) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 9)) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    options.dict_size = dictionaryFor(n, options.dict_size);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t property = 0;
    LzmaStream stream;
    if (lzma_properties_encode(&filters[0], &property) != LZMA_OK ||
        lzma_raw_encoder(&stream.strm, filters) != LZMA_OK) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    if (!out.writeByte(property) || !out.writeSizeVarint32(n)) return false;

    stream.strm.next_in = data;
    stream.strm.avail_in = static_cast<size_t>(n);
    uint8_t chunk[1 << 16];
    for (;;) {
        stream.strm.next_out = chunk;
        stream.strm.avail_out = sizeof(chunk);
        const lzma_ret ret = lzma_code(&stream.strm, LZMA_FINISH);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
            LogError("Error Lzma2Enc_Encode");
            return false;
        }
        if (!out.write(chunk, sizeof(chunk) - stream.strm.avail_out)) {
            LogError("Error Lzma2Enc_Encode");
            return false;
        }
        if (ret == LZMA_STREAM_END) return true;
    }
}

}  // namespace

uint32_t Lzma2DictionarySize(uint8_t property) {
    if (property >= kMaxProperty) return 0xFFFFFFFFu;
    return (2u | (property & 1u)) << (property / 2 + 11);
}

bool DecodeLzma2Section(InputCursor& in, OutputBuffer& out) {
    uint32_t unpackedSize = 0;
    return DecodeLzma2SectionFront(in, ~0ull, out, unpackedSize);
}

bool DecodeLzma2SectionFront(InputCursor& in, uint64_t keep, OutputBuffer& out,
                             uint32_t& unpackedSize) {
    InputCursor cursor = in;
    uint8_t property = 0;
    if (!cursor.readByte(property)) {
        LogError("Error read LZMA2 properties");
        return false;
    }
    if (!cursor.readVarint32(unpackedSize)) {
        LogError("Error read LZMA2 unpack size");
        return false;
    }
    if (unpackedSize > kMaxUnpackedSize) return failDecode(kSzErrorMem);
    const uint64_t kept = std::min<uint64_t>(keep, unpackedSize);
    if (out.failed() || !out.reserve(kept)) {
        LogError("unable to allocate sink space");
        return false;
    }
    if (property > kMaxProperty) return failDecode(kSzErrorUnsupported);

    // Decoding into a flat buffer of U bytes never reaches further back than U, so a forged
    // property byte cannot make the decoder allocate more than that.
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size =
        std::min(Lzma2DictionarySize(property), std::max(kMinDictionary, unpackedSize));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    LzmaStream stream;
    lzma_ret ret = lzma_raw_decoder(&stream.strm, filters);
    if (ret != LZMA_OK) return failDecode(sdkCode(ret));

    lzma_stream& s = stream.strm;
    s.next_in = cursor.current();
    s.avail_in = static_cast<size_t>(cursor.remaining());
    s.next_out = out.data() + out.length();
    s.avail_out = static_cast<size_t>(kept);
    // Bytes behind the kept ones pass through a scratch block. Once U bytes are out, the
    // decoder gets one spare byte: it may still need to read the end marker, and a stream that
    // produces more than U fills it.
    uint8_t dropped[1 << 16];
    uint8_t spare = 0;
    bool spareGiven = false;
    for (;;) {
        if (s.avail_out == 0 && s.total_out < unpackedSize) {
            s.next_out = dropped;
            s.avail_out = static_cast<size_t>(
                std::min<uint64_t>(sizeof(dropped), unpackedSize - s.total_out));
        } else if (s.avail_out == 0 && !spareGiven) {
            s.next_out = &spare;
            s.avail_out = 1;
            spareGiven = true;
        }
        const size_t inBefore = s.avail_in, outBefore = s.avail_out;
        ret = lzma_code(&s, LZMA_RUN);
        if (ret != LZMA_OK) break;
        if (s.avail_in == inBefore && s.avail_out == outBefore) break;
    }
    if (ret == LZMA_STREAM_END) {
        if (s.total_out != unpackedSize)
            return failDecode(s.total_out > unpackedSize ? kSzErrorData : kSzOk);
    } else if (ret == LZMA_OK || ret == LZMA_BUF_ERROR) {
        return failDecode(s.total_out > unpackedSize ? kSzErrorData : kSzErrorInputEof);
    } else {
        return failDecode(sdkCode(ret));
    }
    cursor.skip(s.total_in);
    out.commit(kept);
    in = cursor;
    return true;
}

bool EncodeLzma2Section(InputCursor& in, OutputBuffer& out) {
    if (!encode(in.current(), in.remaining(), out)) return false;
    in.skip(in.remaining());
    return true;
}

bool EncodeLzma2Section(const uint8_t* data, uint64_t length, OutputBuffer& out) {
    return encode(data, length, out);
}

}  // namespace hwpatch
