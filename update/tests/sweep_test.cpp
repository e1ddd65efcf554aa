// The abandoned-session sweep in the shared temporary directory: which directories it takes
// for sessions of an install, and a removal that no change of the tree makes follow a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "abandonedsessions.h"
#include "fileroad.h"
#include "testsupport.h"
#include "treeremoval.h"

namespace {

using testsupport::readFile;
using testsupport::snapshotTree;
using testsupport::writeFile;

const uid_t kNobody = 65534;

QByteArray sessionRecord(const QString& dir, const QString& install) {
    return QString("[current]\nversion=2\ndir=%1\nhw3dir=%2\ntype=client_linux_amd64\n")
        .arg(dir, install)
        .toUtf8();
}

bool setOwnerAndMode(const QString& path, uid_t owner, mode_t mode) {
    const QByteArray native = QFile::encodeName(path);
    return ::chown(native.constData(), owner, static_cast<gid_t>(-1)) == 0 &&
           ::chmod(native.constData(), mode) == 0;
}

// A session of the install that only its owner and mode tell apart: a directory another user
// controls could be changed under the sweep, so it is never taken, whatever it holds.
TEST(AbandonedSessionSweep, TakesOnlyPrivateDirectoriesOfItsOwnUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    QTemporaryDir root;
    const QString temp = root.filePath("tmp");
    const QString install = root.filePath("app");
    QDir().mkpath(install);
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool taken;
    };
    const QList<Case> cases{
        {"private, own", ::geteuid(), 0700, true},
        {"readable by all, own", ::geteuid(), 0755, true},
        {"writable by others, own", ::geteuid(), 0757, false},
        {"writable by all, own", ::geteuid(), 0777, false},
        {"writable by group, own", ::geteuid(), 0770, false},
        {"private, another user's", kNobody, 0700, false},
        {"writable by all, another user's", kNobody, 0777, false},
    };
    QStringList expected;
    for (int i = 0; i < cases.size(); ++i) {
        const QString dir = temp + "/hollerwire_temp_" + QString::number(i);
        ASSERT_TRUE(writeFile(dir + "/update.ini", sessionRecord(dir, install)));
        ASSERT_TRUE(setOwnerAndMode(dir, cases[i].owner, cases[i].mode)) << cases[i].what;
        if (cases[i].taken) expected << dir;
    }
    QStringList found = AbandonedSessions::find(temp, install, QString());
    found.sort();
    expected.sort();
    EXPECT_EQ(found.join('\n').toStdString(), expected.join('\n').toStdString());
}

// The attack on the sweep: while the tree is removed, its owner swaps a subdirectory for a link
// to a directory outside. The removal reaches the swapped name only by descriptor, so the link
// stays, the outside is untouched, and everything else of the tree goes.
TEST(TreeRemoval, SubdirectorySwappedForALinkMidRemovalIsLeftAndNotFollowed) {
    QTemporaryDir root;
    const QString outside = root.filePath("precious");
    const QString tree = root.filePath("hollerwire_temp_1");
    for (const char* name : {"etc.conf", "keys/id", ".hidden"})
        ASSERT_TRUE(writeFile(outside + "/" + name, "precious"));
    for (const char* name : {"a/1", "a/2", "a/deeper/3", "b/4", "b/sub/5", "c/6", "top"})
        ASSERT_TRUE(writeFile(tree + "/" + name, "session"));
    const testsupport::TreeSnapshot before = snapshotTree(outside);

    QStringList descents;
    const bool removed = treeremoval::removeTree(tree, [&](const QString& path) {
        descents << path;
        if (path != tree + "/b") return;
        ASSERT_TRUE(QFile::rename(path, tree + "/b-moved"));
        ASSERT_TRUE(QFile::link(outside, path));
    });

    EXPECT_FALSE(removed);
    EXPECT_TRUE(descents.contains(tree + "/b"));
    EXPECT_EQ(snapshotTree(outside), before);
    EXPECT_EQ(QFileInfo(tree + "/b").symLinkTarget(), outside);
    // What was still real is gone; the moved directory was never listed and stays whole.
    for (const char* name : {"a", "c", "top"})
        EXPECT_FALSE(QFileInfo::exists(tree + "/" + name)) << name;
    EXPECT_EQ(readFile(tree + "/b-moved/sub/5"), "session");
}

TEST(TreeRemoval, RemovesEveryKindOfEntryAndNoLinkTarget) {
    QTemporaryDir root;
    const QString outside = root.filePath("outside");
    const QString tree = root.filePath("tree");
    ASSERT_TRUE(writeFile(outside + "/file", "outside"));
    for (const char* name : {"a/b/c/d", ".hidden/.x", "empty-parent/f"})
        ASSERT_TRUE(writeFile(tree + "/" + name, "x"));
    QDir().mkpath(tree + "/empty");
    ASSERT_TRUE(QFile::link(outside, tree + "/a/dir-link"));
    ASSERT_TRUE(QFile::link(outside + "/file", tree + "/file-link"));
    ASSERT_TRUE(QFile::link(root.filePath("nowhere"), tree + "/dangling"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree + "/a/fifo").constData(), 0600), 0);
    const testsupport::TreeSnapshot before = snapshotTree(outside);

    EXPECT_TRUE(treeremoval::removeContents(tree));
    EXPECT_TRUE(
        QDir(tree).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    ASSERT_TRUE(writeFile(tree + "/again/x", "x"));
    EXPECT_TRUE(treeremoval::removeTree(tree + "/"));
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_EQ(snapshotTree(outside), before);
}

TEST(TreeRemoval, StartingPointThatIsALinkIsLeft) {
    QTemporaryDir root;
    const QString outside = root.filePath("outside");
    ASSERT_TRUE(writeFile(outside + "/file", "outside"));
    const QString link = root.filePath("hollerwire_temp_3");
    ASSERT_TRUE(QFile::link(outside, link));
    EXPECT_FALSE(treeremoval::removeContents(link));
    EXPECT_FALSE(treeremoval::removeTree(link));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readFile(outside + "/file"), "outside");
    EXPECT_FALSE(treeremoval::removeTree(root.filePath("missing")));
}

}  // namespace
