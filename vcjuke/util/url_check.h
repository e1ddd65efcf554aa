// The check applied to every web address a user hands the bot (URL items,
// the speech template, streams, downloads), and the form in which such an
// address is fetched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vcjuke {

// The longest URL the bot takes, in bytes: as long as the request lines
// web servers commonly accept, so no address that plays elsewhere is
// refused, and short enough that what one request makes the bot fetch,
// keep, store or log stays small.
inline constexpr std::size_t kMaxUrlBytes = 8 * 1024;

// Whether the text is longer than kMaxUrlBytes: no URL the bot takes.
inline bool UrlTooLong(std::string_view text) {
    return text.size() > kMaxUrlBytes;
}

// Why a text longer than kMaxUrlBytes is refused, as a log line says it:
// "longer than 8192 bytes".
std::string UrlTooLongReason();

// The text itself when it reads as an http or https URL (scheme in any
// letter case); nullopt otherwise. The check is lenient, as users paste
// what their browser shows: blanks, non-ASCII letters and characters such
// as "|" or "[" in the path, query or fragment are accepted and escaped
// only when fetching (RequestUrl). Refused: an empty text, a text longer
// than kMaxUrlBytes (before any other look at it), a missing or other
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
