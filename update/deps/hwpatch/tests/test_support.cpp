/*
 * Supplies the tests with scratch directories, whole-file access, hex text, generated bytes and a
 * shell runner. The generators take every random choice from the engine the caller passes in, so
 * the same seed and the same order of calls repeat the same data. mutate builds on randomBytes,
 * and both advance that shared engine.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace hwpatch::test {

std::string LogRecorder::joined() const {
    std::string all;
    for (const std::string& m : messages()) all += m + "\n";
    return all;
}

TempDir::TempDir() {
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hwpatch-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) ADD_FAILURE() << "mkdtemp failed";
    dir_ = buffer.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

Bytes hex(const std::string& text) {
    Bytes out;
    // Digits are gathered first, so separators may stand anywhere. An odd digit at the end is
    // dropped: "EA 9" gives {0xEA}.
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const uint8_t* data, uint64_t n) {
    std::string out;
    // Room for the longest cell: a space, two digits and the NUL.
    char cell[4];
    for (uint64_t i = 0; i < n; ++i) {
        std::snprintf(cell, sizeof(cell), i ? " %02X" : "%02X", data[i]);
        out += cell;
    }
    return out;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Bytes randomBytes(std::mt19937_64& rng, size_t n, int alphabet) {
    Bytes out(n);
    // Both bounds are inclusive, so 256 covers 0 to 255. The alphabet must be at least 1; a small
    // one makes repeats likely.
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    for (auto& b : out) b = static_cast<uint8_t>(pick(rng));
    return out;
}

Bytes mutate(std::mt19937_64& rng, const Bytes& base, int edits) {
    Bytes out = base;
    for (int e = 0; e < edits; ++e) {
        // An existing index, or 0 when nothing is left, which avoids a modulo by zero and still
        // suits the insertion below.
        const size_t at = out.empty() ? 0 : rng() % out.size();
        switch (rng() % 4) {
            case 0:
                if (!out.empty()) out[at] = static_cast<uint8_t>(rng());
                break;
            case 1: {
                const Bytes insert = randomBytes(rng, 1 + rng() % 64);
                out.insert(out.begin() + static_cast<long>(at), insert.begin(), insert.end());
                break;
            }
            case 2: {
                // Clamped to the tail: with 10 bytes, at 8 and a draw of 30, two bytes go. An
                // empty buffer gives 0 and erases nothing.
                const size_t n = std::min<size_t>(out.size() - at, 1 + rng() % 64);
                out.erase(out.begin() + static_cast<long>(at),
                          out.begin() + static_cast<long>(at + n));
                break;
            }
            default: {
                if (out.size() < 2) break;
                const size_t n = std::min<size_t>(out.size() - at, 1 + rng() % 512);
                const Bytes block(out.begin() + static_cast<long>(at),
                                  out.begin() + static_cast<long>(at + n));
                out.erase(out.begin() + static_cast<long>(at),
                          out.begin() + static_cast<long>(at + n));
                // The block may have been the whole content. Otherwise the target is drawn from
                // the shortened buffer, whose indexes differ from those before the erase.
                const size_t to = out.empty() ? 0 : rng() % out.size();
                out.insert(out.begin() + static_cast<long>(to), block.begin(), block.end());
            }
        }
    }
    return out;
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    // A command ended by a signal has no exit status, so it shares -1 with a shell that could not
    // be started.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace hwpatch::test
