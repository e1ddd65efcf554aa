// Suffix arrays by induced sorting (SA-IS), linear time. The suffix array of a string is
// unique, so the result is the same as any other correct construction's.
#pragma once

#include <cstdint>

namespace hwpatch {

// Writes the n suffix positions of `text` in sorted order to sa[0..n).
// Returns 0 on success, -1 for a null argument or a negative n, -2 when working memory cannot be
// allocated.
int BuildSuffixArray(const uint8_t* text, int32_t* sa, int32_t n);

// The same for n integers, each in [0, alphabetSize).
int BuildSuffixArrayInt(const int32_t* text, int32_t* sa, int32_t n, int32_t alphabetSize);

}  // namespace hwpatch
