// The base directory's lock: flock conflicts between open files (as between
// processes), release on destruction, the holder's id.
#include "util/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace vcjuke {
namespace {

using testing::ReadFile;
using testing::TempDir;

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

    FileLock::Attempt second = FileLock::TryLock(path);
    EXPECT_FALSE(second.lock);
    EXPECT_TRUE(second.busy);
    EXPECT_EQ(second.holder, own_id);
    EXPECT_EQ(ReadFile(path), own_id + "\n");

    first.lock.reset();
    FileLock::Attempt third = FileLock::TryLock(path);
    EXPECT_TRUE(third.lock);
}

TEST(FileLockTest, MissingDirectoryIsAnError) {
    TempDir dir;
    FileLock::Attempt attempt = FileLock::TryLock(dir.path() + "/missing/lock");
    EXPECT_FALSE(attempt.lock);
    EXPECT_FALSE(attempt.busy);
    EXPECT_NE(attempt.error.find("open " + dir.path() + "/missing/lock: "), std::string::npos);
}

}  // namespace
}  // namespace vcjuke
