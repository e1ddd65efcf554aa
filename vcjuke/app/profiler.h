// Diagnostic HTTP server on 127.0.0.1:8088 (EnableProfiler) with the paths
// "/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile" and
// "/debug/pprof/symbol", reporting the process's run-time figures.
#pragma once

namespace vcjuke {

inline constexpr unsigned short kProfilerPort = 8088;

// Serves until the listener fails (for example because the port is taken);
// then returns.
void ServeProfiler();

}  // namespace vcjuke
