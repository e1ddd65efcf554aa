/*
 * mkdtemp picks an unused name and creates the directory in one step, while File only builds a
 * path in it and creates nothing.
 */
#pragma once

// A fresh temporary directory per test, removed with its contents afterwards.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vcjuke::testing {

class TestDir {
public:
    TestDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vcjuke-store-XXXXXX");
        // Replaces the six X in place, so pattern holds the real name only after this call.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TestDir() {
        std::error_code ignored;
        // This overload reports errors instead of throwing, which would end the program in a
        // destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace vcjuke::testing
