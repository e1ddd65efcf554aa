// The check applied to every web address a user hands the bot (URL items,
// the speech template, streams, downloads), and the form in which such an
// address is fetched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vcjuke {

// The longest URL the bot takes, in bytes as it is fetched (RequestUrl's
// form, which escapes what a request line cannot carry). FFmpeg 5.1's http
// reader keeps the part of a URL it sends in 4096 bytes (4095 and a NUL)
// and silently cuts the rest: over HTTPS the path and query, over HTTP
// (through the fetch proxy) the whole URL without user information, with
// its port written also where the URL names none (":80", 3 bytes more).
// So every URL the bot takes reaches its server whole.
inline constexpr std::size_t kMaxUrlBytes = 4095 - 3;

// The length of the text as RequestUrl would send it, in bytes.
std::size_t FetchedUrlBytes(std::string_view text);

// Whether the text, as RequestUrl would send it, is longer than
// kMaxUrlBytes: no URL the bot takes or fetches.
bool UrlTooLong(std::string_view text);

// Why a text UrlTooLong finds too long is refused, as a log line says it,
// with its length as fetched: "4101 bytes as fetched, longer than 4092".
std::string UrlTooLongReason(std::string_view text);

// The text itself when it reads as an http or https URL (scheme in any
// letter case); nullopt otherwise. The check is lenient, as users paste
// what their browser shows: blanks, non-ASCII letters and characters such
// as "|" or "[" in the path, query or fragment are accepted and escaped
// only when fetching (RequestUrl). Refused: an empty text, a text too long
// (UrlTooLong, before any other look at it), a missing or other
// scheme, a malformed percent escape anywhere, a control character anywhere,
// and an authority with a blank or a non-numeric port.
std::optional<std::string> ParseHttpUrl(std::string_view text);

// The text with the scheme (everything before the first ":") in lower
// case; schemes are case-insensitive, but FFmpeg knows its protocols by
// their lower-case names only. A text without ":" is returned unchanged.
std::string LowerCaseUrlScheme(std::string_view text);

// Whether ParseHttpUrl accepts the text.
inline bool ValidUrl(std::string_view text) {
    return ParseHttpUrl(text).has_value();
}

// The URL as every fetch sends it: in the path, query and fragment each
// byte a request line cannot carry (blanks and other bytes up to 0x20,
// bytes from 0x7f, and " < > [ \ ] ^ ` { | }) becomes a percent escape;
// "%" and everything else, and the scheme and authority, stay as written.
// Idempotent; a URL that needs nothing is returned unchanged.
std::string RequestUrl(std::string_view url);

// The URL without the user information of its authority ("user:password@"
// up to the authority's last "@"), as a log line may show it; a text
// without a "scheme://" authority is returned unchanged.
std::string UrlWithoutUserInfo(std::string_view url);

}  // namespace vcjuke
