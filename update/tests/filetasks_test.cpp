// The install side: slow and fast file steps, one file replacement and the replacement list
// with rollback, the delete list, the install commands and the updater's self-unpacking.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include "childprocess.h"
#include "fastfiletasks.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "fileroad.h"
#include "fixturetools.h"
#include "otheruser.h"
#include "prepostinstalltaskspecification.h"
#include "roadtest.h"
#include "rollbackdatalist.h"
#include "slowfiletasks.h"
#include "smallfilesystem.h"
#include "updateinidata.h"
#include "updateselfunziptaskspecification.h"
#include "wholefilewriter.h"

namespace {

using namespace testsupport;

// Runs single steps directly, without a list task around them; inst() stands for the install and
// temp() for the download directory.
class FileSteps : public RoadTest {};

// Each row runs one step to its end and is checked in four ways: its final state, whether it added
// a rollback record, what lies at the destination, and the exact texts it sent.
TEST_F(FileSteps, SlowStepsWriteWholeFilesAndReportTheirFailures) {
    writeFile(temp() + "/src", "data");
    writeFile(inst() + "/exists", "keep");
    writeFile(temp() + "/plain", "not compressed");
    writeFile(temp() + "/empty.gz", gzipBytes(QByteArray(), temp() + "/e"));
    writeFile(temp() + "/old", "old bytes");
    writeFile(temp() + "/bad_patch", "no ensemble");
    // Made from the very bytes written to temp()/old, since the step has to turn that file into
    // "new bytes!".
    writeFile(temp() + "/good_patch",
              runHwpatchTool("ensemble", {"old bytes", "new bytes!"}, temp() + "/scratch"));
    // One list serves all rows and keeps growing, so the loop compares its size with the size just
    // before each step.
    RollbackDataList records;
    struct Case {
        const char* name;
        // An owning raw pointer: the steps are all built with the table, but each is run and freed
        // by the loop.
        SlowFileOpSpecification* task;
        bool ok;
        // A null content means that no file may exist at dst, while "" means an empty file must be
        // there; the gzip rows rely on this difference. An empty failure means the step says
        // nothing.
        QString dst, content, failure;
    };
    const QString in = inst();
    const QList<Case> cases{
        {"copy",
         new FileCopyTaskSpecification(&records, temp() + "/src", in + "/a", nullptr, 1),
         true,
         in + "/a",
         "data",
         {}},
        {"copy never overwrites",
         new FileCopyTaskSpecification(&records, temp() + "/src", in + "/exists", nullptr, 1),
         false, in + "/exists", "keep",
         "Could not copy '" + temp() + "/src' to '" + in + "/exists'"},
        {"gzip passes plain bytes",
         new FileUnpackTaskSpecification_zip(&records, temp() + "/plain", in + "/b", nullptr, 1),
         true,
         in + "/b",
         "not compressed",
         {}},
        {"empty gzip",
         new FileUnpackTaskSpecification_zip(&records, temp() + "/empty.gz", in + "/c", nullptr, 1),
         true,
         in + "/c",
         "",
         {}},
        {"gzip of a missing file",
         new FileUnpackTaskSpecification_zip(&records, temp() + "/none", in + "/d", nullptr, 1),
         false, in + "/d", QString(), "Could not unzip '" + temp() + "/none' to '" + in + "/d'"},
        {"packed file that is not one",
         new FileUnpackTaskSpecification_lzma2(&records, temp() + "/plain", in + "/e", nullptr, 1),
         false, in + "/e", QString(), "Could not unpack '" + temp() + "/plain' to '" + in + "/e'"},
        {"patch",
         new FileTaskSpecification_patch(&records, temp() + "/old", temp() + "/good_patch",
                                         in + "/f", nullptr, 1),
         true,
         in + "/f",
         "new bytes!",
         {}},
        {"not an ensemble patch",
         new FileTaskSpecification_patch(&records, temp() + "/old", temp() + "/bad_patch",
                                         in + "/g", nullptr, 1),
         false, in + "/g", QString(), "Could not patch '" + temp() + "/old' to '" + in + "/g'"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SlowFileOpSpecification> task(c.task);
        // Taken before the run, as earlier successful rows have already left their records.
        const int before = records.size();
        const QStringList texts = runToEnd(task.get());
        EXPECT_EQ(task->state() == TaskSpecification::TASK_FINISHED, c.ok) << c.name;
        // A failed step must leave no record: in the overwrite row the file at dst was there
        // before, and there is nothing of the step's own to undo.
        EXPECT_EQ(records.size(), before + (c.ok ? 1 : 0)) << c.name;
        if (c.content.isNull())
            EXPECT_FALSE(QFileInfo::exists(c.dst)) << c.name;
        else
            EXPECT_EQ(QString::fromUtf8(readFile(c.dst)), c.content) << c.name;
        // Compares the whole list, so a success must be silent and a failure must send exactly one
        // text that names both source and destination.
        EXPECT_EQ(texts, c.failure.isEmpty() ? QStringList() : QStringList{c.failure}) << c.name;
    }
}

// What writers killed before their commit leave in an install (the owner's) on a file system
// without unnamed files goes, at any depth: their exact names, of root, of the runner or of the
// install's owner. Everything else stays: names that only look alike, another user's file, a
// link or a directory of that name, and what lies behind a link to a directory.
TEST_F(FileSteps, LeftoversOfWritersGoByTheirExactNameOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root";
    const QString outside = root() + "/outside";
    struct Name {
        QString path;  // below the install
        uid_t owner;
        // True if the call has to remove this file.
        bool leftover;
    };
    // self is root here because of the skip above. owner becomes the owner of the install
    // directory further down, while kInstallOwner, despite its name, plays the unrelated third
    // user.
    const uid_t self = ::geteuid(), owner = OtherUser::kId, third = kInstallOwner;
    // A leftover's name is ".hw3_update_new." and exactly six letters or digits. The near misses
    // have five characters, seven, a dash among six, and no leading dot; the last row has a right
    // name but the wrong owner.
    const QList<Name> names{
        {".hw3_update_new.Ab3dE9", self, true},
        {"lib/.hw3_update_new.Zz9y0X", owner, true},
        {"lib/deep/.hw3_update_new.000000", self, true},
        {".hw3_update_new.Ab3dE", self, false},
        {".hw3_update_new.Ab3dE9x", self, false},
        {".hw3_update_new.Ab-dE9", self, false},
        {"hw3_update_new.Ab3dE9", self, false},
        {"lib/.hw3_update_new.Kk1Kk1", third, false},
    };
    for (const Name& name : names) {
        const QString path = inst() + "/" + name.path;
        ASSERT_TRUE(writeFile(path, "x"));
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), name.owner, name.owner), 0);
    }
    // A directory with a fully matching name: only files may go.
    ASSERT_TRUE(QDir().mkpath(inst() + "/.hw3_update_new.D1r2c3"));
    // The link's own name matches too, and it points to a directory that holds a real leftover,
    // which has to go by way of its own path.
    ASSERT_TRUE(QFile::link(inst() + "/lib/deep", inst() + "/.hw3_update_new.L1nk2d"));
    // Matches in name and owner but lies outside the install, where only the link "linked" leads.
    // If the walk followed links to directories, this file would vanish.
    ASSERT_TRUE(writeFile(outside + "/.hw3_update_new.Ou7s1d", "x"));
    ASSERT_TRUE(QFile::link(outside, inst() + "/linked"));
    // Changes the directory alone, not what is in it, so the files keep the owners given above.
    // From here on the rows owned by owner count as the install owner's.
    ASSERT_EQ(::chown(QFile::encodeName(inst()).constData(), owner, owner), 0);

    // The order in which the tree is walked is not part of what is tested, so both lists are
    // sorted before they are compared.
    QStringList removed = WholeFileWriter::removeLeftovers(inst());
    removed.sort();
    QStringList expected;
    for (const Name& name : names) {
        EXPECT_EQ(QFileInfo::exists(inst() + "/" + name.path), !name.leftover)
            << name.path.toStdString();
        if (name.leftover) expected << inst() + "/" + name.path;
    }
    expected.sort();
    // The call reports full paths, and exactly the three it removed; a file removed without being
    // reported fails here or above.
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(QFileInfo(inst() + "/.hw3_update_new.D1r2c3").isDir());
    EXPECT_TRUE(QFileInfo(inst() + "/.hw3_update_new.L1nk2d").isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outside + "/.hw3_update_new.Ou7s1d"));
}

// Goes through one sequence on a shared record list: create directories, fail twice, rename, roll
// everything back, then delete on a tidied install.
TEST_F(FileSteps, DirectoriesAndRenamesAreRecordedAndDeletesStopAtTheInstallDirectory) {
    RollbackDataList records;
    DirCreateTaskSpecification nested(inst() + "/a/b/c", &records, nullptr, 1);
    runToEnd(&nested);
    // One record for each directory that was missing, outermost first: a, a/b and a/b/c.
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records.at(0).path, inst() + "/a");
    writeFile(inst() + "/file", "f");
    // The blocked part is the parent, so the text names inst()/file and not the full path that was
    // asked for.
    DirCreateTaskSpecification overFile(inst() + "/file/x", &records, nullptr, 1);
    EXPECT_EQ(runToEnd(&overFile),
              QStringList{"Could not create dir '" + inst() +
                          "/file' because it already exists and is not a dir"});
    // A path without a directory part is refused instead of being created below the current
    // directory.
    DirCreateTaskSpecification relative("plain", &records, nullptr, 1);
    EXPECT_EQ(runToEnd(&relative), QStringList{"Could not create dir plain"});
    // Still the three from the nested path: neither failure added a record.
    EXPECT_EQ(records.size(), 3);

    // The directory "moved" does not exist yet; the step has to create it before the file can move
    // there.
    FileRenameTaskSpecification rename(inst() + "/file", inst() + "/moved/file", &records, nullptr,
                                       1);
    runToEnd(&rename);
    EXPECT_EQ(readFile(inst() + "/moved/file"), "f");
    // A single rollback covers both kinds of record: the file returns to its old name and the
    // whole chain from a downwards is gone.
    records.rollback(nullptr);
    EXPECT_EQ(readFile(inst() + "/file"), "f");
    EXPECT_FALSE(QFileInfo::exists(inst() + "/a"));

    // The only directory of the install directory: removing it must not take the install
    // directory with it.
    QDir().mkpath(inst() + "/only/inner");
    // Clears the remains of the first half so that "only" stands alone in the install directory.
    // The result of rmdir is ignored, so it does not matter whether the rollback already took
    // "moved".
    QFile::remove(inst() + "/file");
    QDir(inst()).rmdir("moved");
    // The last argument is the boundary. Deleting "inner" empties "only", which goes as well, but
    // the climb through emptied parents has to end below inst().
    FileDeleteTaskSpecification remove(false, inst() + "/only/inner", false, nullptr, 1, inst());
    runToEnd(&remove);
    EXPECT_FALSE(QFileInfo::exists(inst() + "/only"));
    EXPECT_TRUE(QFileInfo(inst()).isDir());
}

class Replacement : public RoadTest {
protected:
    // Digest and size describe the file as installed, not the download: for "lib/libfoo.so.5.gz"
    // they are those of the unpacked "new lib", 7 bytes. Give the target without the packing
    // suffix.
    ReplaceEntry entry(const QString& name, const QByteArray& installed, const QString& target,
                       const QString& patch = QString()) {
        return {"c", name, sha512Hex(installed), quint64(installed.size()), target, patch};
    }
};

TEST_F(Replacement, ListInstallsEveryKindAndDropsBackups) {
    writeFile(inst() + "/plain.cfg", "old cfg");
    writeFile(inst() + "/lib/libfoo.so.5", "old lib");
    writeFile(inst() + "/hw3client_linux_amd64", "old client");
    // Not on the replacement list; it shows that the mode of a file the task has no business with
    // stays at 0600.
    writeFile(inst() + "/readme", "r");
    ::chmod(QFile::encodeName(inst() + "/readme").constData(), 0600);
    writeFile(temp() + "/plain.cfg", "new cfg");
    writeFile(temp() + "/lib/libfoo.so.5.gz", gzipBytes("new lib", temp() + "/x"));
    // The client is offered both packed and as a patch, and both give "new client", so the content
    // alone cannot tell which way was taken.
    writeFile(temp() + "/hw3client_linux_amd64._lzma2_", makePlainPacked("new client"));
    writeFile(temp() + "/client.patch",
              runHwpatchTool("ensemble", {"old client", "new client"}, temp() + "/scratch"));
    writeFile(temp() + "/sub/dir/new.txt", "n");
    // Rows with no digest, size or target are installed under their own name, as plain.cfg and
    // sub/dir/new.txt are; sub/dir has to be created on the way.
    const QList<ReplaceEntry> list{{"c", "plain.cfg", QString(), 0, QString(), QString()},
                                   entry("lib/libfoo.so.5.gz", "new lib", "lib/libfoo.so.5"),
                                   entry("hw3client_linux_amd64._lzma2_", "new client",
                                         "hw3client_linux_amd64", "client.patch"),
                                   {"c", "sub/dir/new.txt", QString(), 0, QString(), QString()}};
    const QList<DeleteEntry> deletions;
    // Gets the addresses of both lists, which are therefore declared before the task and outlive
    // it.
    FileReplaceListTaskSpecification task(&list, &deletions, config(), nullptr, 1);
    const QStringList texts = runToEnd(&task);
    ASSERT_EQ(task.state(), TaskSpecification::TASK_FINISHED) << texts.join('\n').toStdString();
    EXPECT_EQ(readFile(inst() + "/plain.cfg"), "new cfg");
    EXPECT_EQ(readFile(inst() + "/lib/libfoo.so.5"), "new lib");
    EXPECT_EQ(readFile(inst() + "/hw3client_linux_amd64"), "new client");
    EXPECT_EQ(readFile(inst() + "/sub/dir/new.txt"), "n");
    // The client's former bytes are kept in the temporary directory under the name with "_old",
    // not in the install.
    EXPECT_EQ(readFile(temp() + "/hw3client_linux_amd64_old"), "old client");
    // The client and the library both end as 0755, whichever way their bytes arrived.
    EXPECT_EQ(fileMode(inst() + "/hw3client_linux_amd64"), 0755);
    EXPECT_EQ(fileMode(inst() + "/lib/libfoo.so.5"), 0755);
    EXPECT_EQ(fileMode(inst() + "/readme"), 0600);
    // Once the list has succeeded there is nothing left to roll back to, so the records must be
    // gone along with the backup files.
    EXPECT_TRUE(task.rollbackList().isEmpty());
    for (const QString& name : QDir(inst()).entryList(QDir::Files))
        EXPECT_FALSE(name.endsWith("backup")) << name.toStdString();
    // Only this text proves that the patch was used although the packed file was there too.
    EXPECT_TRUE(texts.contains("Patching hw3client_linux_amd64"));
}

// Three good entries come before or beside one bad one: a file that is overwritten, one that is
// unpacked over an old one, and one that is new.
TEST_F(Replacement, AnyFailureRestoresTheInstallByteForByte) {
    writeFile(inst() + "/a.cfg", "old a");
    writeFile(inst() + "/b.so", "old b");
    ::chmod(QFile::encodeName(inst() + "/b.so").constData(), 0640);
    writeFile(temp() + "/a.cfg", "new a");
    writeFile(temp() + "/b.so._lzma2_", makePlainPacked("new b"));
    // Neither n nor n/m is in the install, so the rollback has more to undo than the file itself.
    writeFile(temp() + "/n/m/new.txt", "n");
    // Unpacks without trouble, but the list gives the digest of "right". Both words have 5 bytes,
    // so the size matches and only the digest can expose it.
    writeFile(temp() + "/c.gz", gzipBytes("wrong", temp() + "/y"));
    // Has to be taken before the task runs, as it is the state the rollback is measured against.
    const TreeSnapshot before = snapshotTree(inst());
    const QList<ReplaceEntry> list{{"c", "a.cfg", QString(), 0, QString(), QString()},
                                   entry("b.so._lzma2_", "new b", "b.so"),
                                   {"c", "n/m/new.txt", QString(), 0, QString(), QString()},
                                   entry("c.gz", "right", "c")};
    const QList<DeleteEntry> deletions;
    FileReplaceListTaskSpecification task(&list, &deletions, config(), nullptr, 1);
    const QStringList texts = runToEnd(&task);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(texts.contains("Signature check failed for " + inst() + "/c"));
    EXPECT_TRUE(texts.contains("rolling back file updates"));
    EXPECT_EQ(snapshotTree(inst()), before);
}

// a.cfg replaces an old file and b.cfg is new, so undoing means restoring the one and removing the
// other.
TEST_F(Replacement, CancelUndoesWhatWasDone) {
    writeFile(inst() + "/a.cfg", "old a");
    writeFile(temp() + "/a.cfg", "new a");
    writeFile(temp() + "/b.cfg", "new b");
    const TreeSnapshot before = snapshotTree(inst());
    const QList<ReplaceEntry> list{{"c", "a.cfg", QString(), 0, QString(), QString()},
                                   {"c", "b.cfg", QString(), 0, QString(), QString()}};
    const QList<DeleteEntry> deletions;
    FileReplaceListTaskSpecification task(&list, &deletions, config(), nullptr, 1);
    task.execute();
    // Comes straight after the start, so none, one or both files may be in place by then; the test
    // holds for each of these.
    task.cancel();
    // Canceling finishes later than the call returns. Comparing the trees before the state changes
    // could catch a rollback halfway.
    ASSERT_TRUE(waitFor([&] { return task.state() == TaskSpecification::TASK_CANCELED; }));
    EXPECT_EQ(snapshotTree(inst()), before);
}

TEST_F(Replacement, DeleteListRemovesFilesAndTrees) {
    writeFile(inst() + "/data/old.txt", "o");
    writeFile(inst() + "/tree/x/y", "y");
    // The flag marks an entry that goes with all its contents. "missing" does not exist, and this
    // must not fail the list.
    const QList<DeleteEntry> list{{"data/old.txt", false}, {"tree", true}, {"missing", false}};
    FileDeleteListTaskSpecification task(&list, config(), nullptr, 1);
    const QStringList texts = runToEnd(&task);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(texts.first(), "Starting deleting files");
    EXPECT_FALSE(QFileInfo::exists(inst() + "/data/old.txt"));
    // The directory stays although its only file was deleted.
    EXPECT_TRUE(QFileInfo(inst() + "/data").isDir());
    EXPECT_FALSE(QFileInfo::exists(inst() + "/tree"));
}

// A recursive delete of the description removes app/olddir; what is below it may be changed
// by whoever can write there. Neither a bind mount of an outside directory below it nor a
// subdirectory swapped for a link to one while the delete runs lets it touch the outside: the
// task leaves them and fails.
class RecursiveDelete : public ::testing::Test {
protected:
    // Both trees are under one temporary directory and so on one file system. A bind mount of
    // outside() thus has the same device number as olddir(), and comparing device numbers alone
    // would not reveal it.
    void SetUp() override {
        // A file at the top, a nested one and a hidden one, so that damage at any of these places
        // shows in the snapshot.
        for (const char* name : {"etc.conf", "keys/id", ".hidden"})
            ASSERT_TRUE(writeFile(outside() + "/" + name, "precious"));
        // Gives the delete entries besides b, and files both in and below b, so the tests can see
        // that the rest still goes when one directory is left.
        for (const char* name : {"a/1", "a/deeper/2", "b/3", "b/sub/4", "c/5", "top"})
            ASSERT_TRUE(writeFile(olddir() + "/" + name, "old"));
        m_before = snapshotTree(outside());
    }
    QString outside() const { return m_root.path() + "/precious"; }
    // Passed to the tasks as the boundary directory; olddir() is the one directory in it.
    QString app() const { return m_root.path() + "/app"; }
    QString olddir() const { return app() + "/olddir"; }
    QString root() const { return m_root.path(); }
    void expectOutsideWhole() const { EXPECT_EQ(snapshotTree(outside()), m_before); }

private:
    QTemporaryDir m_root;
    TreeSnapshot m_before;
};

TEST_F(RecursiveDelete, BindMountBelowTheDirectoryIsNotEntered) {
    ASSERT_TRUE(QDir().mkpath(olddir() + "/zmnt"));
    // A mount namespace belongs to a process, so the mount is made in a child and disappears with
    // it. The outcome comes back as the exit status: 0 if the delete failed as it should, 1 if it
    // claimed success, kChildCannot if no mount could be made.
    const ChildEnd end = runInChild([&] {
        if (!bindMountInOwnNamespace(outside(), olddir() + "/zmnt")) return kChildCannot;
        FileDeleteTaskSpecification task(true, olddir(), true, nullptr, 1, app());
        return task.doOp() ? 1 : 0;
    });
    if (end.exited && end.status == kChildCannot)
        GTEST_SKIP() << "no bind mount in a mount namespace of its own here (needs CAP_SYS_ADMIN)";
    // A child ended by a signal has no valid status, so this comes before the status is looked at.
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    EXPECT_EQ(end.status, 0) << "the delete did not fail";
    expectOutsideWhole();
    // All but the mount point (empty outside the namespace) is gone.
    EXPECT_EQ(QDir(olddir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"zmnt"});
}

TEST_F(RecursiveDelete, SubdirectorySwappedForALinkMidDeleteIsLeft) {
    FileDeleteTaskSpecification task(true, olddir(), true, nullptr, 1, app());
    const auto texts = recordTexts(&task, &TaskSpecification::message);
    QStringList descents;
    // The task calls this with a subdirectory's path just before it enters it, which puts the swap
    // at the worst moment: b is already known as a directory but not yet opened.
    task.setBeforeDescent([&](const QString& path) {
        descents << path;
        if (path != olddir() + "/b") return;
        // The real b moves out of olddir() and a link to outside() takes its name; a delete that
        // went on by path would now empty outside().
        ASSERT_TRUE(QFile::rename(path, root() + "/b-moved"));
        ASSERT_TRUE(QFile::link(outside(), path));
    });
    EXPECT_FALSE(task.doOp());
    // Without this the test could pass even if the swap had never happened.
    EXPECT_TRUE(descents.contains(olddir() + "/b"));
    expectOutsideWhole();
    // The link itself is left too, still pointing where it did.
    EXPECT_EQ(QFileInfo(olddir() + "/b").symLinkTarget(), outside());
    // The obstacle does not stop the rest: a, c and top are gone.
    EXPECT_EQ(QDir(olddir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"b"});
    // One text for the whole step; it names the directory that was to be deleted, not the
    // subdirectory that got in the way.
    EXPECT_EQ(*texts, QStringList{"Could not delete '" + olddir() + "'"});
}

class InstallCommands : public RoadTest {};

// Every case runs cmd.sh and then second.sh, whose marker file shows whether the list went on
// after the first command.
TEST_F(InstallCommands, ExitCodesDecideAndArgumentsGetTheirPrefix) {
    struct Case {
        const char* name;
        // Null means that cmd.sh is not created at all.
        QByteArray script;
        QStringList args;
        bool ok;
        QString lastText;
    };
    const QString argsFile = root() + "/args";
    // Exit code 0 is success and 1 has a text of its own. Code 2 fails as well but adds no text,
    // so the last one is still "Starting cmd.sh".
    const QList<Case> cases{
        {"success",
         "#!/bin/sh\necho \"$@\" > " + argsFile.toUtf8() + "\nexit 0\n",
         {"a", "b"},
         true,
         "cmd.sh completed sucessfully"},
        {"failure", "#!/bin/sh\nexit 1\n", {}, false, "Failed to complete cmd.sh, exit code: 1"},
        {"other code", "#!/bin/sh\nexit 2\n", {}, false, "Starting cmd.sh"},
        {"missing program", QByteArray(), {}, false, "Failed to run cmd.sh"},
    };
    const QString marker = root() + "/second-ran";
    writeFile(temp() + "/second.sh", "#!/bin/sh\ntouch " + marker.toUtf8() + "\n");
    for (const Case& c : cases) {
        // Both files may remain from the case before: an old cmd.sh would spoil the missing
        // program case, and an old marker would look as if the list had gone on.
        QFile::remove(temp() + "/cmd.sh");
        QFile::remove(marker);
        if (!c.script.isNull()) writeFile(temp() + "/cmd.sh", c.script);
        const QList<InstallCommand> list{{"cmd.sh", c.args}, {"second.sh", {}}};
        PrePostInstallListTaskSpecification task(&list, config(), nullptr, 1);
        const QStringList texts = runToEnd(&task);
        EXPECT_EQ(task.state() == TaskSpecification::TASK_FINISHED, c.ok) << c.name;
        EXPECT_EQ(QFileInfo::exists(marker), c.ok) << c.name;  // a failure stops the list
        if (c.ok) {
            // Third from the end, because the two texts of second.sh, its start and its
            // completion, follow it.
            EXPECT_EQ(texts.at(texts.size() - 3), c.lastText) << c.name;
        } else {
            EXPECT_EQ(texts.last(), c.lastText) << c.name;
        }
        EXPECT_EQ(texts.first(), "Starting install condition");
        if (!c.script.isNull()) {
            // The task sets this mode itself before it runs the script, so a download need not
            // arrive executable.
            EXPECT_EQ(fileMode(temp() + "/cmd.sh"), 0700) << c.name;
        }
    }
    // Written by the success case alone and read after the loop: "a" and "b" reached the script
    // with "--" in front.
    EXPECT_EQ(readFile(argsFile), "--a --b\n");
}

// Not even the "Starting install condition" text may appear, yet the task still has to finish.
TEST_F(InstallCommands, EmptyListSaysNothing) {
    const QList<InstallCommand> list;
    PrePostInstallListTaskSpecification task(&list, config(), nullptr, 1);
    EXPECT_TRUE(runToEnd(&task).isEmpty());
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FINISHED);
}

class SelfUnzip : public RoadTest {};

TEST_F(SelfUnzip, AssemblesAndChecksTheNewUpdaterAndHandsOver) {
    writeFile(inst() + "/update", "updater v1");
    writeFile(inst() + "/translations/update_de.qm", "de");
    writeFile(inst() + "/translations/update_fr.qm", "fr old");
    // Makes the install stand for the directory of the running updater. It is set before the
    // configuration and the task are made, and stays set for the rest of the process.
    qputenv("HW3_UPDATE_TEST_UPDATER_DIR", inst().toUtf8());
    Configuration* c = config(0);
    // Records the type as update_linux_amd64; the step has to change it to the client's type,
    // which the end of the test reads back.
    ASSERT_TRUE(UpdateIniData::modify(2, temp(), inst(), "update_linux_amd64"));
    writeFile(temp() + "/update.patch",
              runHwpatchTool("ensemble", {"updater v1", "updater v2"}, temp() + "/scratch"));
    writeFile(temp() + "/lib.so._lzma2_", makePlainPacked("lib"));
    // The fr file exists in both places and the downloaded one must win; the de file is only in
    // the install and has to be copied over.
    writeFile(temp() + "/translations/update_fr.qm", "fr new");
    // No update._lzma2_ is written, so the new updater can only come from the patch; 10 is the
    // length of "updater v2". notes.txt has no digest or target and was not created either, which
    // must not fail the step.
    const QList<ReplaceEntry> list{
        {"u", "update._lzma2_", sha512Hex("updater v2"), 10, "update", "update.patch"},
        {"u", "lib.so._lzma2_", sha512Hex("lib"), 3, "lib.so", QString()},
        {"u", "notes.txt", QString(), 0, QString(), QString()}};
    UpdateSelfUnzipTaskSpecification task(&list, c, nullptr, 1);
    const QStringList texts = runToEnd(&task);
    ASSERT_EQ(task.state(), TaskSpecification::TASK_FINISHED) << texts.join('\n').toStdString();
    EXPECT_EQ(readFile(temp() + "/update"), "updater v2");
    EXPECT_EQ(fileMode(temp() + "/update"), 0755);
    EXPECT_EQ(readFile(temp() + "/update_old"), "updater v1");
    EXPECT_EQ(readFile(temp() + "/lib.so"), "lib");
    // The new updater is assembled in the temporary directory; the installed one is only read.
    EXPECT_EQ(readFile(inst() + "/update"), "updater v1");
    EXPECT_EQ(readFile(temp() + "/translations/update_de.qm"), "de");
    EXPECT_EQ(readFile(temp() + "/translations/update_fr.qm"), "fr new");
    QSettings handOver(temp() + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(handOver.value("current/type").toString(), "client_linux_amd64");
}

TEST_F(SelfUnzip, ResultWithTheWrongDigestFailsTheStep) {
    Configuration* c = config(0);
    // A well-formed packed file, so unpacking succeeds and the failure has to come from checking
    // the result.
    writeFile(temp() + "/update._lzma2_", makePlainPacked("tampered"));
    const QList<ReplaceEntry> list{
        {"u", "update._lzma2_", sha512Hex("updater v2"), 10, "update", QString()}};
    UpdateSelfUnzipTaskSpecification task(&list, c, nullptr, 1);
    const QStringList texts = runToEnd(&task);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(texts.contains("Signature check failed for " + temp() + "/update"));
}

// The hand-over record is a file the session directory must have room for like any other: one
// that finds none fails the step with an error (a box of its own) that names the file and why.
TEST_F(SelfUnzip, HandOverRecordWithoutRoomSaysWhichFileAndWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    qputenv("HW3_UPDATE_TEST_UPDATER_DIR", inst().toUtf8());
    Configuration* c = config(0);
    ASSERT_TRUE(UpdateIniData::modify(2, temp(), inst(), "update_linux_amd64"));
    // Goes over temp() after the first record was written there, so that update.ini is hidden
    // underneath and the last check sees only what the step leaves on the small file system.
    SmallFileSystem small(temp(), 1 << 20, ::geteuid());
    if (!small.unavailable().isEmpty()) GTEST_SKIP() << small.unavailable().toStdString();
    ASSERT_TRUE(small.leaveFree(0));
    // With nothing to unpack, the record is the file that meets the full file system.
    const QList<ReplaceEntry> list;
    UpdateSelfUnzipTaskSpecification task(&list, c, nullptr, 1);
    const QStringList texts = runToEnd(&task);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(texts.contains("error: Could not write the update session record to " + temp() +
                               "/update.ini: No space left on device."))
        << texts.join('\n').toStdString();
    // A failed write must not leave an empty or partial record behind.
    EXPECT_FALSE(QFileInfo::exists(temp() + "/update.ini"));
}

}  // namespace
