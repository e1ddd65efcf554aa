#include "serve_http.h"

namespace vcjuke {

// The web interface is not part of this build yet: nothing is served.
void ServeHTTP() {}

}  // namespace vcjuke
