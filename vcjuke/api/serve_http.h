// Entry of the web interface: builds the route table and serves HTTP(S) on
// ListenHost:ListenPort. Started once by the run sequence on a thread of its
// own; returns only when the server cannot start or stops, and the process
// goes on without it.
#pragma once

namespace vcjuke {

void ServeHTTP();

}  // namespace vcjuke
