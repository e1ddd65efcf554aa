// config.ini loading on arbitrary bytes. A file that loads is rewritten the
// way the bot saves it, and that text must load again to the same settings:
// otherwise a save would leave a file the next start cannot read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"

using namespace vcjuke;

namespace {

const std::string& scratchFile() {
    static const std::string path = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "fuzz_config_XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        if (fd < 0) __builtin_trap();
        close(fd);
        return pattern;
    }();
    return path;
}

void writeFile(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchFile();
    writeFile(path, reinterpret_cast<const char*>(data), size);
    GlobalConfig config;
    if (ReadConfigFile(path, config)) return 0;
    const std::string saved = EncodeConfig(config);
    writeFile(path, saved.data(), saved.size());
    GlobalConfig reloaded;
    if (ReadConfigFile(path, reloaded)) __builtin_trap();
    if (EncodeConfig(reloaded) != saved) __builtin_trap();
    return 0;
}
