// The diff writer: a suffix-array match search in the manner of the classic suffix-sort byte
// diff, with one extra rule (a match longer than 10240 bytes that beats the current alignment
// ends the search at once) that decides where triples start and so belongs to the format.
#include <cstdlib>
#include <cstring>

#include "hwpatch/byte_diff.h"
#include "hwpatch/crc.h"
#include "hwpatch/lzma2_section.h"
#include "hwpatch/suffix_array.h"
#include "log_lines.h"

namespace hwpatch {
namespace {

// Both inputs stay below 2^31 bytes, so old positions fit the int32_t suffix array and the lengths
// and seeks of the triples survive their casts.
constexpr int64_t kMaxInput = int64_t{1} << 31;
constexpr int64_t kLongMatch = 10240;

// Owned, uninitialised storage. A count of zero still asks for one element, so a null data can
// only mean that the allocation failed.
template <typename T>
struct Block {
    explicit Block(int64_t count)
        : data(static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(count ? count : 1)))) {}
    ~Block() { std::free(data); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    T* data;
};

int64_t matchLength(const uint8_t* a, int64_t aLength, const uint8_t* b, int64_t bLength) {
    const int64_t limit = aLength < bLength ? aLength : bLength;
    int64_t i = 0;
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

struct Match {
    int64_t length;
    int64_t position;
};

class DiffWriter {
public:
    DiffWriter(const uint8_t* old, int64_t m, const uint8_t* now, int64_t n, const int32_t* index)
        : o_(old), m_(m), w_(now), n_(n), index_(index) {}

    // Bisection over the suffix array for the longest prefix of W[scan..) found in O.
    Match search(int64_t scan) const {
        // The index has m_ + 1 entries, so en = m_ is a valid slot. The longest match sits next to
        // where W[scan..) would sort, so the loop narrows to two neighbouring suffixes and both
        // are measured. With empty old data st and en stay 0 and the length is 0.
        int64_t st = 0, en = m_;
        const int64_t rest = n_ - scan;
        while (en - st > 1) {
            const int64_t mid = st + (en - st) / 2;
            const int64_t p = index_[mid];
            // Only the shorter side's length is compared. Equal or empty prefixes move en, and en
            // also wins a tie below, which fixes the position that reaches the diff.
            const int64_t k = (m_ - p) < rest ? (m_ - p) : rest;
            if (k > 0 && std::memcmp(o_ + p, w_ + scan, static_cast<size_t>(k)) < 0)
                st = mid;
            else
                en = mid;
        }
        const int64_t a = matchLength(o_ + index_[st], m_ - index_[st], w_ + scan, rest);
        const int64_t b = matchLength(o_ + index_[en], m_ - index_[en], w_ + scan, rest);
        return a > b ? Match{a, index_[st]} : Match{b, index_[en]};
    }

    bool run(uint8_t* db, uint8_t* eb, OutputBuffer& control, int64_t& dblen, int64_t& eblen) {
        int64_t scan = 0, len = 0, pos = 0, lastscan = 0, lastpos = 0, lastoffset = 0;
        dblen = eblen = 0;
        while (scan < n_) {
            int64_t oldscore = 0;
            // len is still that of the last match, so the search resumes behind it. oldscore
            // counts the bytes of the current match that the last triple's alignment, lastoffset,
            // gets right too.
            scan += len;
            int64_t scsc = scan;
            for (; scan < n_; ++scan) {
                const Match match = search(scan);
                len = match.length;
                pos = match.position;
                for (; scsc < scan + len; ++scsc)
                    if (scsc + lastoffset < m_ && o_[scsc + lastoffset] == w_[scsc]) ++oldscore;
                // Stops at a match the current alignment already gives in full, or at one more
                // than 8 bytes better. With len 20, an oldscore of 12 scans on and 11 stops.
                if ((len == oldscore && len != 0) || len > oldscore + 8 ||
                    (len > kLongMatch && len > oldscore))
                    break;
                // The byte at scan leaves the window, so its hit is taken back.
                if (scan + lastoffset < m_ && o_[scan + lastoffset] == w_[scan]) --oldscore;
            }
            // The old alignment covers this match, so the scan skips it without a triple. At the
            // end of the new data a triple is written regardless, to flush what follows lastscan.
            if (len == oldscore && scan != n_) continue;

            // Extends the last alignment forward to the length with the highest matches * 2 -
            // length. Two hits, a miss and two hits give lenf 5, as 4 * 2 - 5 = 3 beats the 2
            // reached at length 2.
            int64_t s = 0, best = 0, lenf = 0;
            for (int64_t i = 0; lastscan + i < scan && lastpos + i < m_;) {
                if (o_[lastpos + i] == w_[lastscan + i]) ++s;
                ++i;
                if (s * 2 - i > best * 2 - lenf) {
                    best = s;
                    lenf = i;
                }
            }
            int64_t lenb = 0;
            // Extends the new match backward by the same score. At the end of the new data there
            // is no match to extend.
            if (scan < n_) {
                s = 0;
                best = 0;
                for (int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
                    if (o_[pos - i] == w_[scan - i]) ++s;
                    if (s * 2 - i > best * 2 - lenb) {
                        best = s;
                        lenb = i;
                    }
                }
            }
            // Both extensions may claim the same new bytes. lens is how many of them the forward
            // one keeps, and ties go to the backward one. With overlap 6 and lens 2, lenf gives up
            // 4 and lenb 2, so the two stretches meet exactly.
            if (lastscan + lenf > scan - lenb) {
                const int64_t overlap = (lastscan + lenf) - (scan - lenb);
                s = 0;
                best = 0;
                int64_t lens = 0;
                for (int64_t i = 0; i < overlap; ++i) {
                    if (w_[lastscan + lenf - overlap + i] == o_[lastpos + lenf - overlap + i]) ++s;
                    if (w_[scan - lenb + i] == o_[pos - lenb + i]) --s;
                    if (s > best) {
                        best = s;
                        lens = i + 1;
                    }
                }
                lenf += lens - overlap;
                lenb -= lens;
            }
            for (int64_t i = 0; i < lenf; ++i)
                db[dblen + i] = static_cast<uint8_t>(w_[lastscan + i] - o_[lastpos + i]);
            const int64_t extra = (scan - lenb) - (lastscan + lenf);
            if (extra > 0)
                std::memcpy(eb + eblen, w_ + lastscan + lenf, static_cast<size_t>(extra));
            if (!control.writeVarint32Signed(static_cast<int32_t>(lenf)) ||
                !control.writeVarint32Signed(static_cast<int32_t>(extra)) ||
                !control.writeVarint32Signed(static_cast<int32_t>((pos - lenb) - (lastpos + lenf))))
                return false;
            // Triples cover the new data without gaps, so dblen + eblen ends at n_ and neither
            // buffer can outgrow it.
            dblen += lenf;
            eblen += extra;
            lastscan = scan - lenb;
            lastpos = pos - lenb;
            lastoffset = pos - scan;
        }
        return true;
    }

private:
    const uint8_t* o_;
    int64_t m_;
    const uint8_t* w_;
    int64_t n_;
    const int32_t* index_;
};

bool writeRawBody(const OutputBuffer& control, const uint8_t* db, int64_t dblen, const uint8_t* eb,
                  int64_t eblen, OutputBuffer& out) {
    // The 15 bytes leave room for three varints of at most five bytes each.
    return out.reserve(15 + control.length() + uint64_t(dblen) + uint64_t(eblen)) &&
           out.writeSizeVarint32(control.length()) && out.writeSizeVarint32(uint64_t(dblen)) &&
           out.writeSizeVarint32(uint64_t(eblen)) && out.write(control.data(), control.length()) &&
           out.write(db, uint64_t(dblen)) && out.write(eb, uint64_t(eblen));
}

}  // namespace

bool CreateDiff(InputCursor& old, InputCursor& newData, OutputBuffer& out, bool withHeader,
                int method) {
    const int64_t m = static_cast<int64_t>(old.remaining());
    const int64_t n = static_cast<int64_t>(newData.remaining());
    if (m >= kMaxInput) {
        LogError(" old stream too large");
        return false;
    }
    if (n >= kMaxInput) {
        LogError(" new stream too large");
        return false;
    }
    if (method < 0 || method > 2) return false;
    const uint8_t* o = old.current();
    const uint8_t* w = newData.current();

    Block<int32_t> index(m + 1);
    if (!index.data) return false;
    // The empty suffix sorts before all others, so it takes slot 0 and the m real suffixes follow.
    // The search relies on this extra entry.
    index.data[0] = static_cast<int32_t>(m);
    if (BuildSuffixArray(o, index.data + 1, static_cast<int32_t>(m)) != 0) return false;

    if (!old.skip(uint64_t(m))) {
        LogError("error in old_stream size");
        return false;
    }
    if (!newData.skip(uint64_t(n))) {
        LogError("error in new_stream size");
        return false;
    }

    Block<uint8_t> db(n + 1), eb(n + 1);
    if (!db.data || !eb.data) return false;
    OutputBuffer control;
    int64_t dblen = 0, eblen = 0;
    if (!DiffWriter(o, m, w, n, index.data).run(db.data, eb.data, control, dblen, eblen))
        return false;

    if (withHeader && (!out.write(DIFF_MAGIC, sizeof(DIFF_MAGIC)) ||
                       !out.writeVarint32(ComputeCrc(w, uint64_t(n)))))
        return false;
    if (!out.writeByte(static_cast<uint8_t>(method)) || !out.writeSizeVarint32(uint64_t(n)))
        return false;
    switch (method) {
        case 0:
            return writeRawBody(control, db.data, dblen, eb.data, eblen, out);
        case 1:
            return EncodeLzma2Section(control.data(), control.length(), out) &&
                   EncodeLzma2Section(db.data, uint64_t(dblen), out) &&
                   EncodeLzma2Section(eb.data, uint64_t(eblen), out);
        // Only method 2 gets here, as others were refused above. The lengths and all three parts
        // are joined first and then compressed as one section.
        default: {
            OutputBuffer body;
            return writeRawBody(control, db.data, dblen, eb.data, eblen, body) &&
                   EncodeLzma2Section(body.data(), body.length(), out);
        }
    }
}

}  // namespace hwpatch
