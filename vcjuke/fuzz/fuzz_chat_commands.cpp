// The chat command patterns on arbitrary messages, as long as a plug-in
// datagram can carry: every pattern is tried, as the interpreter may try
// them all before one matches.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chat/chat_patterns.h"
#include "clientlink/plugin_events.h"

using namespace vcjuke;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxEventBytes) return 0;
    const std::string message(reinterpret_cast<const char*>(data), size);
    const ChatPatterns& p = ChatCommandPatterns();
    for (const ChatPattern* pattern :
         {&p.reg,    &p.password, &p.ping, &p.ttsurl,   &p.search, &p.queue, &p.queuenext,
          &p.say,    &p.sayex,    &p.yt,   &p.ytdl,     &p.stream, &p.next,  &p.shuffle,
          &p.repeat, &p.prev,     &p.stop, &p.playlist, &p.vol,    &p.play}) {
        ChatGroups groups;
        const bool whole = MatchesChatPattern(message, *pattern, &groups);
        if (whole != MatchesChatPattern(message, *pattern)) __builtin_trap();
        if (whole &&
            groups.size() != static_cast<size_t>(pattern->re().NumberOfCapturingGroups()) + 1)
            __builtin_trap();
    }
    return 0;
}
