/*
 * Compares the suffix array builder with a plain sort of the suffixes over small, random and
 * highly repetitive inputs, then checks its return codes: 0 for success and -1 for bad arguments.
 */
#include "hwpatch/suffix_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "test_support.h"

namespace hwpatch::test {
namespace {

// Sorts the start positions by the suffix they begin; "banana" gives 5 3 1 0 4 2. No two suffixes
// are equal, since their lengths differ, so there is exactly one right answer to compare with.
std::vector<int32_t> naiveSuffixArray(const Bytes& s) {
    std::vector<int32_t> sa(s.size());
    std::iota(sa.begin(), sa.end(), 0);
    std::sort(sa.begin(), sa.end(), [&](int32_t a, int32_t b) {
        return std::lexicographical_compare(s.begin() + a, s.end(), s.begin() + b, s.end());
    });
    return sa;
}

TEST(SuffixArray, MatchesANaiveSortOnAwkwardStrings) {
    std::mt19937_64 rng(4);
    std::vector<Bytes> inputs = {{},
                                 {7},
                                 bytesOf("banana"),
                                 bytesOf("mississippi"),
                                 Bytes(50, 'a'),
                                 bytesOf("abababababababab"),
                                 bytesOf("zyxwvutsrq"),
                                 bytesOf("aabaabaabaab")};
    for (int alphabet : {2, 3, 4, 256})
        for (int i = 0; i < 60; ++i) inputs.push_back(randomBytes(rng, 1 + rng() % 700, alphabet));
    Bytes periodic;
    // A period of five makes neighbouring suffixes share very long prefixes.
    for (int i = 0; i < 3000; ++i) periodic.push_back(static_cast<uint8_t>("abcab"[i % 5]));
    inputs.push_back(periodic);
    for (const Bytes& s : inputs) {
        std::vector<int32_t> sa(s.size());
        // The first input is empty and must succeed, unlike a null pointer with length 1 below.
        ASSERT_EQ(BuildSuffixArray(s.data(), sa.data(), static_cast<int32_t>(s.size())), 0);
        EXPECT_EQ(sa, naiveSuffixArray(s)) << toHex(s).substr(0, 60);
    }
}

TEST(SuffixArray, RejectsBadArguments) {
    int32_t sa[1];
    EXPECT_EQ(BuildSuffixArray(nullptr, sa, 1), -1);
    const uint8_t one = 1;
    EXPECT_EQ(BuildSuffixArray(&one, sa, -1), -1);
    const int32_t ints[3] = {2, 0, 1};
    int32_t out[3];
    EXPECT_EQ(BuildSuffixArrayInt(ints, out, 3, 3), 0);
    // The suffixes sort as 0 1, then 1, then 2 0 1, which start at positions 1, 2 and 0.
    EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{1, 2, 0}));
}

}  // namespace
}  // namespace hwpatch::test
