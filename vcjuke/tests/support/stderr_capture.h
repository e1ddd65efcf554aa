// Captures what this process writes to its standard error (the process log)
// into a file of a private temporary directory, for tests that read the
// process log. Standard error is sent back where it went by Take or the
// destructor. Not thread-safe; lines that other threads write meanwhile are
// captured as well.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace vcjuke::testing {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture and returns everything written during it.
    std::string Take();

private:
    void Restore();

    TempDir dir_{"stderr-capture"};
    std::string file_;
    int saved_ = -1;
};

}  // namespace vcjuke::testing
