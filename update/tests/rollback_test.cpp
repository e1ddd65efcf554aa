// Undo of file changes: newest first, every failure reported as a warning, nothing stops early.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "rollbackdatalist.h"
#include "taskspecification.h"
#include "testsupport.h"

namespace {

// Receives warnings the way a task does: through its message signal.
class Receiver : public TaskSpecification {
public:
    Receiver() : TaskSpecification(nullptr, 1.0) {}
    void execute() override {}
};

// The entries are appended as sub, deeper, new.bin, rename and undone from the back. The order
// matters because a directory is only removed once it is empty: moved.bin has to leave sub, and
// new.bin has to leave deeper, before either directory can go.
TEST(Rollback, UndoesDirectoryFileAndRenameNewestFirst) {
    QTemporaryDir root;
    const QString dir = root.filePath("sub"), deeper = root.filePath("sub/deeper");
    const QString created = root.filePath("sub/deeper/new.bin");
    const QString original = root.filePath("old.bin"), moved = root.filePath("sub/moved.bin");
    RollbackDataList list;
    ASSERT_TRUE(QDir().mkdir(dir));
    list.append(RollbackData(RollbackData::DIR_CREATE, dir));
    ASSERT_TRUE(QDir().mkdir(deeper));
    list.append(RollbackData(RollbackData::DIR_CREATE, deeper));
    ASSERT_TRUE(testsupport::writeFile(created, "x"));
    list.append(RollbackData(RollbackData::FILE_CREATE, created));
    ASSERT_TRUE(testsupport::writeFile(original, "keep"));
    ASSERT_TRUE(QFile::rename(original, moved));
    list.append(RollbackData(RollbackData::FILE_RENAME, original, moved));

    Receiver receiver;
    const auto warnings = testsupport::recordTexts(&receiver, &TaskSpecification::message);
    EXPECT_TRUE(list.rollback(&receiver));
    EXPECT_TRUE(list.isEmpty());
    EXPECT_TRUE(warnings->isEmpty());
    EXPECT_EQ(testsupport::readFile(original), "keep");
    // With sub gone, deeper and new.bin inside it are gone too, so one check covers all three
    // entries.
    EXPECT_FALSE(QFileInfo::exists(dir));
}

TEST(Rollback, FailuresWarnAndTheRestIsStillUndone) {
    QTemporaryDir root;
    const QString dir = root.filePath("d"), stray = root.filePath("d/stray");
    const QString created = root.filePath("created"), original = root.filePath("orig"),
                  moved = root.filePath("moved");
    RollbackDataList list;
    ASSERT_TRUE(QDir().mkdir(dir));
    list.append(RollbackData(RollbackData::DIR_CREATE, dir));
    // No entry covers this file, so the undo leaves it in place and the removal of its directory
    // fails.
    ASSERT_TRUE(testsupport::writeFile(stray, "not recorded"));
    ASSERT_TRUE(testsupport::writeFile(moved, "new name"));
    list.append(RollbackData(RollbackData::FILE_RENAME, original, moved));
    // QFile::rename does not overwrite an existing target, so with the old name taken again the
    // file cannot be moved back.
    ASSERT_TRUE(testsupport::writeFile(original, "occupied again"));
    ASSERT_TRUE(testsupport::writeFile(created, "x"));
    list.append(RollbackData(RollbackData::FILE_CREATE, created));
    list.append(RollbackData(RollbackData::FILE_CREATE, root.filePath("never-made")));

    Receiver receiver;
    const auto warnings = testsupport::recordTexts(&receiver, &TaskSpecification::message);
    EXPECT_FALSE(list.rollback(&receiver));
    // The warnings come in undo order, the reverse of the appends. The entry for created lies
    // between the first two failures; it succeeds and adds no text.
    EXPECT_EQ(
        *warnings,
        QStringList({"warning: rollback create file " + root.filePath("never-made") + " failed",
                     "warning: rollback rename " + original + " to " + moved + " failed",
                     "warning: rollback create dir " + dir + " failed"}));
    EXPECT_FALSE(QFileInfo::exists(created));
    EXPECT_EQ(testsupport::readFile(moved), "new name");
    EXPECT_TRUE(list.isEmpty());

    // Failed entries are dropped from the list as well, so a second rollback has nothing to do,
    // succeeds and warns of nothing.
    warnings->clear();
    EXPECT_TRUE(list.rollback(&receiver));
    EXPECT_TRUE(warnings->isEmpty());
}

TEST(Rollback, NullReceiverOnlyLowersTheResult) {
    QTemporaryDir root;
    RollbackDataList list;
    list.append(RollbackData(RollbackData::FILE_CREATE, root.filePath("absent")));
    // Without a receiver there is nowhere to send the warning, so the failure shows in the return
    // value alone, and the list is still emptied.
    EXPECT_FALSE(list.rollback(nullptr));
    EXPECT_TRUE(list.isEmpty());
}

TEST(RollbackDeathTest, RenameConstructorRejectsOtherKinds) {
    // This style runs the test binary again for each death check instead of going on from a plain
    // fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The two constructors divide the kinds between them: two paths are for a rename only, one
    // path for anything else. The patterns are matched against what the dying process prints, so
    // they depend on the wording of the conditions.
    EXPECT_DEATH(RollbackData(RollbackData::FILE_CREATE, "a", "b"), "op==FILE_RENAME");
    EXPECT_DEATH(RollbackData(RollbackData::FILE_RENAME, "a"), "op!=FILE_RENAME");
}

}  // namespace
