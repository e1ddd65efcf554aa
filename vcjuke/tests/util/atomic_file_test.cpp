/*
 * Writes over an existing file and over a symbolic link, then checks the text, the mode and what
 * else was touched. WriteFileAtomically returns something that is true on failure, so ASSERT_FALSE
 * means that the write succeeded.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/files.h"
#include "support/temp_dir.h"

namespace vcjuke::testing {
namespace {

TEST(AtomicWriteTest, ReplacesTheFileWithModeSixHundred) {
    TempDir dir;
    const std::string path = dir.path() + "/config.ini";
    // Unlike the expected 0600, so a mode carried over from the old file would show.
    WriteFile(path, "old", 0755);
    ASSERT_FALSE(WriteFileAtomically(path, "new text\n"));
    EXPECT_EQ(ReadFile(path), "new text\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(WriteFileAtomically(dir.path() + "/missing/config.ini", "x"));
}

TEST(AtomicWriteTest, TheModeIsTheCallersAndALinkInTheWayIsReplacedNotFollowed) {
    TempDir dir;
    const std::string target = dir.path() + "/elsewhere";
    WriteFile(target, "keep");
    const std::string path = dir.path() + "/cover.png";
    std::filesystem::create_symlink(target, path);
    // The explicit length keeps the leading null byte, which would otherwise end the string at
    // once.
    ASSERT_FALSE(WriteFileAtomically(path, std::string("\0png", 4), 0644));
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(ReadFile(path), std::string("\0png", 4));
    struct stat st {};
    // Unlike stat, lstat would report a link that was still there.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace vcjuke::testing
