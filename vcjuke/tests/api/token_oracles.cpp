#include "token_oracles.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/encodings.h"
#include "support/shell.h"

namespace vcjuke::testing {
namespace {

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string WriteBytes(const TempDir& dir, std::string_view name,
                       std::span<const std::uint8_t> bytes) {
    const std::string file = dir.path() + "/" + std::string(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << file;
    return file;
}

std::string RunCommand(const std::string& command) {
    ShellResult result = RunShell(command);
    if (result.status != 0) {
        ADD_FAILURE() << "command failed (" << result.status << "): " << command;
        return {};
    }
    return std::move(result.output);
}

std::string OpensslHmacSha256Hex(std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> message) {
    TempDir dir("vcjuke-tokens");
    const std::string file = WriteBytes(dir, "message", message);
    // "-r" prints "<hex> *<file>", which is independent of the tool's label.
    const std::string out =
        RunCommand("openssl dgst -sha256 -r -mac HMAC -macopt hexkey:" + HexEncode(key) +
                   " '" + file + "'");
    return out.substr(0, out.find(' '));
}

std::string OpensslSha256Hex(std::span<const std::uint8_t> data) {
    TempDir dir("vcjuke-tokens");
    const std::string file = WriteBytes(dir, "data", data);
    const std::string out = RunCommand("openssl dgst -sha256 -r '" + file + "'");
    return out.substr(0, out.find(' '));
}

std::string PythonBase64(std::span<const std::uint8_t> data) {
    TempDir dir("vcjuke-tokens");
    const std::string file = WriteBytes(dir, "data", data);
    return Trim(
        RunCommand("python3 -c 'import base64,sys; "
                   "print(base64.b64encode(open(sys.argv[1],\"rb\").read()).decode())' '" +
                   file + "'"));
}

std::vector<std::uint8_t> PythonBase64Decode(std::string_view text) {
    TempDir dir("vcjuke-tokens");
    const std::string file = WriteBytes(dir, "text", AsBytes(text));
    const std::string hex = Trim(RunCommand(
        "python3 -c 'import base64,sys; "
        "print(base64.b64decode(open(sys.argv[1],\"rb\").read(), validate=True).hex())' '" +
        file + "'"));
    return HexDecode(hex).value_or(std::vector<std::uint8_t>{});
}

}  // namespace vcjuke::testing
