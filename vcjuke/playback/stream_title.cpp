#include "playback/stream_title.h"

#include <boost/regex.hpp>
#include <stdexcept>

namespace vcjuke {
namespace {

// Boost's matcher rather than std::regex: the standard library's recursive
// matcher overflows the stack on long titles, and titles come from the network.
const boost::regex& StreamTitlePattern() {
    static const boost::regex pattern(R"(StreamTitle='(((?:[^'\\]|\\.)*) - )?((?:[^'\\]|\\.)*)')",
                                      boost::regex::perl);
    return pattern;
}

}  // namespace

std::optional<StreamTitle> MatchStreamTitle(const std::string& text) {
    boost::smatch match;
    try {
        if (!boost::regex_search(text, match, StreamTitlePattern())) return std::nullopt;
    } catch (const std::runtime_error&) {
        // The matcher gives up on pathological input instead of running away.
        return std::nullopt;
    }
    return StreamTitle{match[2].matched ? match[2].str() : std::string(), match[3].str()};
}

}  // namespace vcjuke
