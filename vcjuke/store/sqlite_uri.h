#pragma once

// SQLite URI file names for database paths.

#include <string>
#include <string_view>

namespace vcjuke {

// `path` with every byte percent-encoded except ASCII letters, digits, "-",
// ".", "_", "~" and "/", so that "?", "#", "%" and blanks in a directory name
// cannot change the URI's query or fragment. A path that starts with "//" gets
// its second slash encoded, so it is never taken for an authority.
std::string PercentEncodeUriPath(std::string_view path);

// The URI the bot opens every database file with:
// "file:" + encoded path + "?cache=shared&mode=rwc" (shared cache, read-write,
// created when missing).
std::string SqliteFileUri(std::string_view path);

}  // namespace vcjuke
