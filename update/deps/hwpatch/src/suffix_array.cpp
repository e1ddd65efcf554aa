/*
 * Builds the sorted order of all suffixes of a byte or integer text by induced sorting. The
 * suffixes that start an S run behind an L position (LMS) are sorted first, and the order of the
 * others follows from them in two passes. If some LMS substrings are equal, their names form a
 * shorter text that goes through the same code again. The output array doubles as work space
 * throughout, so its contents mean nothing until 0 is returned; -1 stands for bad arguments and -2
 * for lack of memory.
 */
#include "hwpatch/suffix_array.h"

#include <cstdlib>
#include <memory>

namespace hwpatch {
namespace {

template <typename T>
struct Block {
    // Asks for one element at least, since malloc(0) may return null, which the caller takes for
    // lack of memory.
    explicit Block(int64_t count)
        : data(static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(count ? count : 1)))) {}
    ~Block() { std::free(data); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    T& operator[](int64_t i) { return data[i]; }
    T* data;
};

// Induced sorting with a virtual sentinel after the last symbol (smaller than every symbol).
// Types: 1 = S (smaller than the next suffix), 0 = L.
template <typename Sym>
class Sais {
public:
    Sais(const Sym* s, int32_t* sa, int32_t n, int32_t k, uint8_t* type, int32_t* count,
         int32_t* bucket)
        : s_(s), sa_(sa), n_(n), k_(k), t_(type), cnt_(count), bkt_(bucket) {}

    int run() {
        classify();
        for (int32_t i = 0; i < n_; ++i) sa_[i] = -1;
        // The LMS suffixes enter the ends of their buckets in no particular order; the first
        // induce() sorts them by LMS substring.
        tails();
        for (int32_t i = 1; i < n_; ++i)
            if (isLms(i)) sa_[--bkt_[sym(i)]] = i;
        induce();

        // Sorted LMS substrings to the front, then name them.
        int32_t n1 = 0;
        for (int32_t i = 0; i < n_; ++i)
            if (isLms(sa_[i])) sa_[n1++] = sa_[i];
        for (int32_t i = n1; i < n_; ++i) sa_[i] = -1;
        int32_t names = 0;
        int32_t prev = -1;
        for (int32_t i = 0; i < n1; ++i) {
            const int32_t pos = sa_[i];
            if (differs(pos, prev)) {
                ++names;
                prev = pos;
            }
            // LMS positions are at least two apart, so pos / 2 gives each its own slot (3 and 5 go
            // to 1 and 2), and these slots lie behind the n1 sorted entries.
            sa_[n1 + pos / 2] = names - 1;
        }
        for (int32_t i = n_ - 1, j = n_ - 1; i >= n1; --i)
            if (sa_[i] >= 0) sa_[j--] = sa_[i];

        // Sort the reduced string (it lives in the top n1 entries, its suffix array in the bottom).
        int32_t* s1 = sa_ + n_ - n1;
        if (names < n1) {
            const int rc = BuildSuffixArrayInt(s1, sa_, n1, names);
            if (rc != 0) return rc;
        } else {
            // With all names different, a name already is the rank, and no recursion is needed.
            for (int32_t i = 0; i < n1; ++i) sa_[s1[i]] = i;
        }

        // The names are used up, so their space now holds the LMS positions in text order, which
        // turns reduced indexes back into positions.
        for (int32_t i = 1, j = 0; i < n_; ++i)
            if (isLms(i)) s1[j++] = i;
        for (int32_t i = 0; i < n1; ++i) sa_[i] = s1[sa_[i]];
        for (int32_t i = n1; i < n_; ++i) sa_[i] = -1;
        tails();
        // Goes from the largest suffix down, because targets lie at or above slot i and would
        // overwrite unread entries the other way. The slot is cleared first, as it can be its own
        // target.
        for (int32_t i = n1 - 1; i >= 0; --i) {
            const int32_t j = sa_[i];
            sa_[i] = -1;
            sa_[--bkt_[sym(j)]] = j;
        }
        induce();
        return 0;
    }

private:
    int32_t sym(int32_t i) const { return static_cast<int32_t>(s_[i]); }
    bool isLms(int32_t i) const { return i > 0 && t_[i] && !t_[i - 1]; }

    void classify() {
        for (int32_t c = 0; c < k_; ++c) cnt_[c] = 0;
        for (int32_t i = 0; i < n_; ++i) ++cnt_[sym(i)];
        // The last suffix is L because the sentinel behind it is smaller. The scan runs backwards
        // since equal symbols take the type of their right neighbour.
        t_[n_ - 1] = 0;
        for (int32_t i = n_ - 2; i >= 0; --i)
            t_[i] = sym(i) < sym(i + 1) || (sym(i) == sym(i + 1) && t_[i + 1]);
    }

    void heads() {
        for (int32_t c = 0, sum = 0; c < k_; ++c) {
            bkt_[c] = sum;
            sum += cnt_[c];
        }
    }
    void tails() {
        for (int32_t c = 0, sum = 0; c < k_; ++c) {
            sum += cnt_[c];
            bkt_[c] = sum;
        }
    }

    void induce() {
        // Left to right, each suffix places the L suffix before it at a bucket head; right to
        // left, the S suffixes are placed from the tails, over the seeds. For "banana", seeds 1
        // and 3 lead to 5 3 1 0 4 2.
        heads();
        sa_[bkt_[sym(n_ - 1)]++] = n_ - 1;  // the suffix right before the sentinel
        for (int32_t i = 0; i < n_; ++i) {
            const int32_t j = sa_[i] - 1;
            if (sa_[i] > 0 && !t_[j]) sa_[bkt_[sym(j)]++] = j;
        }
        tails();
        for (int32_t i = n_ - 1; i >= 0; --i) {
            const int32_t j = sa_[i] - 1;
            if (sa_[i] > 0 && t_[j]) sa_[--bkt_[sym(j)]] = j;
        }
    }

    // True when the LMS substring at pos differs from the one at prev (or prev is none).
    bool differs(int32_t pos, int32_t prev) const {
        if (prev < 0) return true;
        for (int32_t d = 0;; ++d) {
            if (pos + d == n_ || prev + d == n_) return true;  // only one reaches the sentinel
            if (sym(pos + d) != sym(prev + d) || t_[pos + d] != t_[prev + d]) return true;
            // Both substrings start at an LMS position, so the end test begins at d = 1.
            if (d > 0 && (isLms(pos + d) || isLms(prev + d))) return false;
        }
    }

    const Sym* s_;
    int32_t* sa_;
    int32_t n_;
    int32_t k_;
    uint8_t* t_;
    int32_t* cnt_;
    int32_t* bkt_;
};

template <typename Sym>
int build(const Sym* text, int32_t* sa, int32_t n, int32_t k) {
    // Comes before the null checks, so an empty text may have null pointers.
    if (n == 0) return 0;
    if (!text || !sa || n < 0 || k < 1) return -1;
    if (n == 1) {
        sa[0] = 0;
        return 0;
    }
    Block<uint8_t> type(n);
    Block<int32_t> count(k), bucket(k);
    if (!type.data || !count.data || !bucket.data) return -2;
    return Sais<Sym>(text, sa, n, k, type.data, count.data, bucket.data).run();
}

}  // namespace

int BuildSuffixArray(const uint8_t* text, int32_t* sa, int32_t n) {
    return build(text, sa, n, 256);
}

// Every symbol must lie in 0 to alphabetSize - 1, because it indexes the counts and buckets
// directly.
int BuildSuffixArrayInt(const int32_t* text, int32_t* sa, int32_t n, int32_t alphabetSize) {
    return build(text, sa, n, alphabetSize);
}

}  // namespace hwpatch
