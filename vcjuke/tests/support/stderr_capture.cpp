/*
 * Points descriptor 2 at a private file and keeps a duplicate of the old target in saved_, which
 * also tells whether a capture is still running.
 */
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "support/files.h"

namespace vcjuke::testing {

StderrCapture::StderrCapture() : file_(dir_.path() + "/stderr") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    Restore();
}

std::string StderrCapture::Take() {
    Restore();
    return ReadFile(file_);
}

void StderrCapture::Restore() {
    // The destructor after Take finds -1 here and does nothing.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
}

}  // namespace vcjuke::testing
