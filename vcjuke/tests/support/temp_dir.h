// A private temporary directory for one test, shared by the bot's test suites.
#pragma once

#include <string>
#include <string_view>

namespace vcjuke::testing {

// A fresh directory below the temporary directory ($TMPDIR or /tmp), named
// after `prefix`, removed with everything in it on destruction. Throws
// std::runtime_error when it cannot be made.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "vcjuke-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace vcjuke::testing
