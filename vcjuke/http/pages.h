// The handler of a page of the browser application ("/" and "/sso").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/file_server.h"
#include "router/handle.h"

namespace vcjuke {

// Copies the file at path from the source to the reply, setting no header
// (the type comes from sniffing, the encoding from a compress wrapper).
// When the file cannot be opened, logs failureText, a blank and the reason,
// and sends an empty 200 reply.
router::Handle ServePage(std::shared_ptr<const FileSource> source, std::string path,
                         std::string failureText, std::function<void(std::string_view)> log);

}  // namespace vcjuke
