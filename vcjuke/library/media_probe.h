// Probing a media file for the library: codec facts and tags through the
// decoder, and its embedded cover picture written once to the cover cache.
#pragma once

#include <memory>
#include <string>

#include "model/media_info.h"

namespace vcjuke {

// Probes `directory` + "/" + `name` and returns a new item (new UUID, Path =
// name, FileName = `file_name`, Codec "-", facts, tags, Thumbnail), or null
// when the file cannot be examined or opened. `templ`, when given, replaces
// Title and Artist (also by empty values). Covers go to `cover_dir`.
std::shared_ptr<MediaInfo> GetMediaInfo(const std::string& directory, const std::string& name,
                                        const std::string& file_name, const MediaInfo* templ,
                                        const std::string& cover_dir);

// Writes a cover image under its content name (hex SHA-256 + "." +
// extension) into `cover_dir` unless a file of that name exists, and returns
// the name. The file appears whole or not at all.
std::string StoreCoverImage(const std::string& cover_dir, const std::vector<uint8_t>& bytes,
                            const std::string& extension);

}  // namespace vcjuke
