#pragma once

// A fresh temporary directory per test, removed with its contents afterwards.

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace vcjuke::testing {

class TestDir {
public:
    const std::filesystem::path& path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    TempDir dir_{"vcjuke-store"};
    std::filesystem::path path_{dir_.path()};
};

}  // namespace vcjuke::testing
