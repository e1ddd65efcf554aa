// LZMA2 section glue over liblzma's raw LZMA2 coder. Only the framing (property byte and
// unpacked size in front of the raw chunk stream) belongs to the format.
#include <lzma.h>

#include <algorithm>
#include <memory>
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

struct Lzma2SectionReader::Decoder {
    LzmaStream stream;
    bool ended = false;
};

Lzma2SectionReader::Lzma2SectionReader() = default;
Lzma2SectionReader::~Lzma2SectionReader() = default;

bool Lzma2SectionReader::open(const InputCursor& in, uint64_t limit, uint64_t dictionaryLimit) {
    InputCursor cursor = in;
    uint8_t property = 0;
    if (!cursor.readByte(property)) {
        LogError("Error read LZMA2 properties");
        return false;
    }
    if (!cursor.readVarint32(unpackedSize_)) {
        LogError("Error read LZMA2 unpack size");
        return false;
    }
    if (unpackedSize_ > limit) {
        LogError("LZMA2 unpack size above its limit");
        return false;
    }
    if (unpackedSize_ > kMaxUnpackedSize) return failDecode(kSzErrorMem);
    if (property > kMaxProperty) return failDecode(kSzErrorUnsupported);

    // Decoding U bytes never reaches further back than U, so a forged property byte cannot
    // make the dictionary larger than U; a caller that has not yet judged U gives a smaller
    // limit and decodes no further than that.
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    const uint32_t own =
        std::min(Lzma2DictionarySize(property), std::max(kMinDictionary, unpackedSize_));
    options.dict_size = static_cast<uint32_t>(
        std::min<uint64_t>(own, std::max<uint64_t>(kMinDictionary, dictionaryLimit)));
    reach_ = options.dict_size == own ? unpackedSize_ : options.dict_size;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    decoder_ = std::make_unique<Decoder>();
    const lzma_ret ret = lzma_raw_decoder(&decoder_->stream.strm, filters);
    if (ret != LZMA_OK) {
        decoder_.reset();
        return failDecode(sdkCode(ret));
    }
    decoder_->stream.strm.next_in = cursor.current();
    decoder_->stream.strm.avail_in = static_cast<size_t>(cursor.remaining());
    data_ = cursor;
    position_ = 0;
    return true;
}

bool Lzma2SectionReader::step(bool outputIsExcess) {
    lzma_stream& s = decoder_->stream.strm;
    const size_t inBefore = s.avail_in, outBefore = s.avail_out;
    const lzma_ret ret = lzma_code(&s, LZMA_RUN);
    if (outputIsExcess && s.avail_out == 0) return failDecode(kSzErrorData);
    if (ret == LZMA_STREAM_END) {
        decoder_->ended = true;
    } else if (ret == LZMA_BUF_ERROR ||
               (ret == LZMA_OK && s.avail_in == inBefore && s.avail_out == outBefore)) {
        return failDecode(kSzErrorInputEof);
    } else if (ret != LZMA_OK) {
        return failDecode(sdkCode(ret));
    }
    return true;
}

bool Lzma2SectionReader::read(uint8_t* destination, uint64_t n) {
    if (!decoder_ || n > unpackedSize_ - position_) return false;
    lzma_stream& s = decoder_->stream.strm;
    s.next_out = destination;
    s.avail_out = static_cast<size_t>(n);
    while (s.avail_out > 0) {
        if (decoder_->ended) return failDecode(kSzOk);  // the data ends before U bytes
        if (!step(false)) return false;
    }
    position_ += n;
    return true;
}

bool Lzma2SectionReader::append(OutputBuffer& out, uint64_t n) {
    if (out.failed() || !out.reserve(n)) {
        LogError("unable to allocate sink space");
        return false;
    }
    return read(out.data() + out.length(), n) && out.commit(n);
}

bool Lzma2SectionReader::drop(uint64_t n) {
    uint8_t dropped[1 << 16];
    while (n > 0) {
        const uint64_t piece = std::min<uint64_t>(n, sizeof(dropped));
        if (!read(dropped, piece)) return false;
        n -= piece;
    }
    return true;
}

bool Lzma2SectionReader::finish(InputCursor& in) {
    if (!decoder_ || !drop(unpackedSize_ - position_)) return false;
    // All U bytes are out. The decoder gets one spare byte: it may still have to read the end
    // marker, and data that goes on past U fills it.
    lzma_stream& s = decoder_->stream.strm;
    uint8_t spare = 0;
    s.next_out = &spare;
    s.avail_out = 1;
    while (!decoder_->ended) {
        if (!step(true)) return false;
    }
    data_.skip(s.total_in);
    in = data_;
    return true;
}

uint64_t MaxLzma2SectionLength(uint64_t n) {
    constexpr uint64_t kHeader = 1 + 5, kChunkOverhead = 16, kEndMarker = 1;
    return kHeader + n + kChunkOverhead * (n / 32768 + 1) + kEndMarker;
}

bool DecodeLzma2Section(InputCursor& in, OutputBuffer& out, uint64_t limit) {
    Lzma2SectionReader reader;
    if (!reader.open(in, limit)) return false;
    const uint64_t size = reader.unpackedSize();
    if (out.failed() || !out.reserve(size)) {
        LogError("unable to allocate sink space");
        return false;
    }
    // Committed only once the whole section checked out, so that a failure leaves out as it was.
    if (!reader.read(out.data() + out.length(), size) || !reader.finish(in)) return false;
    return out.commit(size);
}

bool DecodeLzma2SectionFront(InputCursor& in, uint64_t keep, OutputBuffer& out,
                             uint32_t& unpackedSize) {
    Lzma2SectionReader reader;
    if (!reader.open(in)) return false;
    unpackedSize = reader.unpackedSize();
    const uint64_t kept = std::min<uint64_t>(keep, unpackedSize);
    if (out.failed() || !out.reserve(kept)) {
        LogError("unable to allocate sink space");
        return false;
    }
    if (!reader.read(out.data() + out.length(), kept) || !reader.finish(in)) return false;
    return out.commit(kept);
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
