// Content-type detection from the first bytes of a body, after the WHATWG
// MIME Sniffing standard as web servers apply it: HTML, XML, PDF, images,
// audio, video, fonts, archives, then plain text versus binary. JSON comes
// out as "text/plain; charset=utf-8".
#pragma once

#include <string>
#include <string_view>

namespace vcjuke {

// Looks at no more than the first 512 bytes; never fails
// ("application/octet-stream" for unknown binary data).
std::string DetectContentType(std::string_view data);

inline constexpr std::size_t kSniffLength = 512;

}  // namespace vcjuke
