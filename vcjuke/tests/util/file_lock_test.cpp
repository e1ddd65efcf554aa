// The base directory's lock and private files: flock conflicts between open
// files (as between processes), release on destruction, the holder's id, and
// modes of new and existing files and directories.
#include "util/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "util/private_path.h"

namespace vcjuke {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Checks the lock and the private-path helpers against real files, with each test working in a
// TempDir of its own. The tests call the code under test, then read the result back from disk:
// ModeOf gives the permission bits and ReadFile the contents. ModeOf returns 0 when stat fails, so
// a missing path can never pass for the expected 0600 or 0700.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(FileLockTest, SecondLockIsBusyAndNamesTheHolderUntilTheFirstEnds) {
    TempDir dir;
    const std::string path = dir.path() + "/lock";
    FileLock::Attempt first = FileLock::TryLock(path);
    ASSERT_TRUE(first.lock) << first.error;
    EXPECT_EQ(ModeOf(path), 0600u);
    const std::string own_id = std::to_string(::getpid());
    EXPECT_EQ(ReadFile(path), own_id + "\n");

    // `first` must still hold its lock here. The holder comes back as the bare id, without the
    // newline stored in the file.
    FileLock::Attempt second = FileLock::TryLock(path);
    EXPECT_FALSE(second.lock);
    EXPECT_TRUE(second.busy);
    EXPECT_EQ(second.holder, own_id);
    // A failed attempt must not truncate or rewrite the file, or the holder's id would be lost.
    EXPECT_EQ(ReadFile(path), own_id + "\n");

    first.lock.reset();
    FileLock::Attempt third = FileLock::TryLock(path);
    EXPECT_TRUE(third.lock);
}

TEST(FileLockTest, MissingDirectoryIsAnError) {
    TempDir dir;
    FileLock::Attempt attempt = FileLock::TryLock(dir.path() + "/missing/lock");
    EXPECT_FALSE(attempt.lock);
    // Not busy: a caller can tell a failed open from a lock held elsewhere.
    EXPECT_FALSE(attempt.busy);
    EXPECT_NE(attempt.error.find("open " + dir.path() + "/missing/lock: "), std::string::npos);
}

TEST(PrivatePathTest, NewAndExistingPathsEndPrivate) {
    TempDir dir;
    const std::string made_dir = dir.path() + "/made";
    const std::string loose_dir = dir.path() + "/loose";
    const std::string made_file = dir.path() + "/made.sqlite";
    const std::string loose_file = dir.path() + "/loose.sqlite";
    ASSERT_EQ(::mkdir(loose_dir.c_str(), 0755), 0);
    // mkdir's mode is filtered by the umask; chmod sets exactly 0775.
    ASSERT_EQ(::chmod(loose_dir.c_str(), 0775), 0);
    WriteFile(loose_file, "kept", 0664);

    // The result holds an error message, so an empty one means success.
    EXPECT_FALSE(EnsurePrivateDirectory(made_dir));
    EXPECT_FALSE(EnsurePrivateDirectory(loose_dir));
    EXPECT_FALSE(EnsurePrivateFile(made_file));
    EXPECT_FALSE(EnsurePrivateFile(loose_file));
    EXPECT_EQ(ModeOf(made_dir), 0700u);
    EXPECT_EQ(ModeOf(loose_dir), 0700u);
    EXPECT_EQ(ModeOf(made_file), 0600u);
    EXPECT_EQ(ModeOf(loose_file), 0600u);
    EXPECT_EQ(ReadFile(made_file), "");
    // Tightening the mode from 0664 must leave existing contents alone.
    EXPECT_EQ(ReadFile(loose_file), "kept");
}

TEST(PrivatePathTest, FailuresNameThePath) {
    TempDir dir;
    const std::string file = dir.path() + "/file";
    WriteFile(file, "x");
    // The path exists but is a regular file, which must not count as a directory already made.
    auto not_a_dir = EnsurePrivateDirectory(file);
    ASSERT_TRUE(not_a_dir);
    // rfind with position 0 matches only at the start, leaving the system's error text after the
    // prefix unchecked.
    EXPECT_EQ(not_a_dir->rfind("mkdir " + file + ": ", 0), 0u) << *not_a_dir;
    auto no_parent = EnsurePrivateFile(dir.path() + "/missing/file");
    ASSERT_TRUE(no_parent);
    EXPECT_EQ(no_parent->rfind("open " + dir.path() + "/missing/file: ", 0), 0u) << *no_parent;
}

}  // namespace
}  // namespace vcjuke
