/*
 * Checks reading files through a mapped view and writing whole files, on real files in a temporary
 * directory. The mapping tests follow one object through opening, remapping, releasing pages and
 * closing, and tell apart its two states, an open descriptor and a present view. The writing tests
 * look at the returned result and at what is left in the directory afterwards.
 */
#include "hwpatch/mapped_file.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support.h"

namespace hwpatch::test {
namespace {

TEST(MappedInputFile, MapsWholeFilesAndCutsLongLengths) {
    TempDir dir;
    writeFile(dir.path("f"), bytesOf("0123456789"));
    MappedInputFile file(dir.path("f").c_str());
    ASSERT_TRUE(file.isMapped());
    EXPECT_EQ(file.size(), 10u);
    EXPECT_EQ(file.fileSize(), 10u);
    EXPECT_EQ(file.at(9), '9');
    EXPECT_THROW(file.at(10), std::out_of_range);
    // A length past the end is cut to the 10 bytes there are. Each successful call replaces the
    // view, so the next one leaves 4 bytes.
    EXPECT_TRUE(file.map(0, 100));
    EXPECT_EQ(file.size(), 10u);
    EXPECT_TRUE(file.map(0, 4));
    EXPECT_EQ(file.size(), 4u);
    // Offset 11 lies past the end of the file, and the failed call also drops the earlier 4-byte
    // view.
    EXPECT_FALSE(file.map(11, 0));
    EXPECT_FALSE(file.isMapped());
    file.close();
    EXPECT_EQ(file.fileSize(), 0u);
    EXPECT_FALSE(file.hasDescriptor());
    EXPECT_FALSE(file.isMapped());
    // Without a view the exception is invalid_argument, not the out_of_range of a bad index.
    EXPECT_THROW(file.at(0), std::invalid_argument);
}

TEST(MappedInputFile, EmptyAndMissingFilesHaveNoView) {
    TempDir dir;
    writeFile(dir.path("empty"), {});
    MappedInputFile empty(dir.path("empty").c_str());
    // There is nothing to map in an empty file, so only the descriptor tells it from a missing
    // one.
    EXPECT_FALSE(empty.isMapped());
    EXPECT_TRUE(empty.hasDescriptor());
    MappedInputFile missing(dir.path("missing").c_str());
    EXPECT_FALSE(missing.isMapped());
    EXPECT_FALSE(missing.hasDescriptor());
    MappedInputFile later;
    EXPECT_FALSE(later.open(dir.path("missing").c_str()));
    writeFile(dir.path("f"), bytesOf("abc"));
    EXPECT_TRUE(later.open(dir.path("f").c_str()));
    EXPECT_FALSE(later.open(dir.path("f").c_str()));  // already has a view
}

TEST(MappedInputFile, ReleasedPagesReadTheFileAgain) {
    TempDir dir;
    std::mt19937_64 rng(3);
    // The 17 extra bytes make the view end inside a page.
    const Bytes content = randomBytes(rng, 3 * static_cast<size_t>(pageSize()) + 17);
    writeFile(dir.path("f"), content);
    MappedInputFile file(dir.path("f").c_str());
    ASSERT_TRUE(file.isMapped());
    EXPECT_EQ(Bytes(file.data(), file.data() + file.size()), content);
    // The view stays in place, so its address can be read again without another map call.
    file.releasePages();
    EXPECT_EQ(Bytes(file.data(), file.data() + file.size()), content);
}

TEST(WriteWholeFile, ReportsCreationAndLength) {
    TempDir dir;
    const Bytes data = bytesOf("content");
    EXPECT_TRUE(
        WriteWholeFile(dir.path("a").c_str(), data.data(), data.size()).complete(data.size()));
    EXPECT_EQ(readFile(dir.path("a")), data);

    const WriteResult empty = WriteWholeFile(dir.path("e").c_str(), nullptr, 0);
    EXPECT_TRUE(empty.complete(0));
    EXPECT_TRUE(fileExists(dir.path("e")));

    const WriteResult missing = WriteWholeFile(dir.path("no/such").c_str(), nullptr, 0);
    EXPECT_FALSE(missing.created);
    EXPECT_FALSE(missing.complete(0));  // an empty write is not mistaken for success
}

TEST(WriteWholeFile, ATargetThatCannotBeReplacedIsReportedAndNothingIsLeftBehind) {
    TempDir dir;
    // A regular file cannot be renamed over a directory; the file inside shows that the directory
    // survives the attempt.
    ASSERT_EQ(run("mkdir " + dir.path("taken") + " && touch " + dir.path("taken/t")), 0);
    const Bytes data(100000, 1);
    const WriteResult result = WriteWholeFile(dir.path("taken").c_str(), data.data(), data.size());
    EXPECT_FALSE(result.complete(data.size()));
    EXPECT_TRUE(fileExists(dir.path("taken/t")));
    EXPECT_EQ(run("test $(ls -A " + dir.dir() + " | wc -l) -eq 1"), 0);  // no temporary file left
}

// Names up to the file system's 255-byte limit are valid targets; the temporary file beside
// them must not need a longer name.
TEST(WriteWholeFile, ANameNearTheLimitIsWrittenAndNothingIsLeftBehind) {
    TempDir dir;
    // With 250 characters only 5 more fit, so a temporary name made by adding a longer suffix
    // would fail.
    const std::string longName = dir.path(std::string(250, 'n'));
    const Bytes data = bytesOf("content");
    EXPECT_TRUE(WriteWholeFile(longName.c_str(), data.data(), data.size()).complete(data.size()));
    EXPECT_EQ(readFile(longName), data);
    EXPECT_EQ(run("test $(ls -A " + dir.dir() + " | wc -l) -eq 1"), 0);
}

}  // namespace
}  // namespace hwpatch::test
