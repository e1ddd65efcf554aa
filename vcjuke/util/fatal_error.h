// Failures of a dependency that nothing can recover from: the system's
// random source or OpenSSL failing where it cannot fail (memory exhausted, a
// broken library). Code below the program's entry does not end the process
// itself: it reports such a failure here, and the handler the program
// installs decides (it prints the text and ends the process).
#pragma once

namespace vcjuke {

// Called with the text to report; must not return.
using FatalErrorHandler = void (*)(const char* text);

// Installs the handler, once at start before other threads exist.
void SetFatalErrorHandler(FatalErrorHandler handler);

// Hands `text` to the installed handler. Without one (a test program), or if
// the handler returns, the text goes to standard error and the process aborts,
// as an assertion would.
[[noreturn]] void FatalError(const char* text);

}  // namespace vcjuke
