// Shared helpers of the patch-engine tests: a log recorder, temporary directories, files and
// byte generators.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "hwpatch/streams.h"
#include "wirescribe/log.h"

namespace hwpatch::test {

using Bytes = std::vector<uint8_t>;

// Records the messages of every line while it lives.
class LogRecorder : public wirescribe::LogBase {
public:
    void flush() override {}
    void applyValue(uint64_t) override {}
    void write(const std::string& message, int level, const std::string&, uint64_t,
               const std::string&, const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
        levels_.push_back(level);
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::string joined() const;
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
        levels_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<int> levels_;
};

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

Bytes hex(const std::string& text);  // "EA 9A" -> {0xEA, 0x9A}
std::string toHex(const uint8_t* data, uint64_t n);
inline std::string toHex(const Bytes& b) {
    return toHex(b.data(), b.size());
}
inline std::string toHex(const OutputBuffer& b) {
    return toHex(b.data(), b.length());
}
inline Bytes bytesOf(const OutputBuffer& b) {
    return Bytes(b.data(), b.data() + b.length());
}
inline Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
bool fileExists(const std::string& path);

Bytes randomBytes(std::mt19937_64& rng, size_t n, int alphabet = 256);
// A variant of `base` with random edits (replaced bytes, insertions, deletions, moved blocks).
Bytes mutate(std::mt19937_64& rng, const Bytes& base, int edits);

// Runs a shell command; returns its exit status (or -1).
int run(const std::string& command);

}  // namespace hwpatch::test
