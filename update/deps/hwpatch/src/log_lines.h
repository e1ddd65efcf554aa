// Engine log lines: every line goes to wirescribe with an empty channel and id 0.
#pragma once

#include <string>

#include "wirescribe/log.h"

namespace hwpatch {

inline void LogError(const std::string& text) {
    wirescribe::writeLog(text, wirescribe::ERROR, std::string(), 0);
}
inline void LogWarning(const std::string& text) {
    wirescribe::writeLog(text, wirescribe::WARNING, std::string(), 0);
}
inline void LogDebug(const std::string& text) {
    wirescribe::writeLog(text, wirescribe::DEBUG, std::string(), 0);
}

}  // namespace hwpatch
