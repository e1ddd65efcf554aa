// Lower-casing of UTF-8 text for everything that is compared without regard
// to case: search texts and queries, account names and playlist names. One
// helper, so that a query and the stored text it is compared with always
// agree.
#pragma once

#include <string>
#include <string_view>

namespace vcjuke {

// Every letter in lower case, also beyond ASCII (Unicode simple case
// mapping). Bytes that are not valid UTF-8 are kept as they are.
std::string LowerCase(std::string_view utf8);

}  // namespace vcjuke
