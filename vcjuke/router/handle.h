// The route handler type.
#pragma once

#include <functional>

#include "router/http.h"
#include "router/params.h"

namespace router {

// A route handler: writer, request and the route's path parameters.
using Handle = std::function<void(ResponseWriter&, Request&, const Params&)>;

}  // namespace router
