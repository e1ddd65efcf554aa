// The abandoned-session sweep in the shared temporary directory: which directories it takes
// for sessions of an install, and a removal that no change of the tree makes follow a link or
// cross a mount, whatever the depth of the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>

#include "abandonedsessions.h"
#include "childprocess.h"
#include "fileroad.h"
#include "sessionremoval.h"
#include "testsupport.h"
#include "treeremoval.h"

namespace {

using testsupport::ChildEnd;
using testsupport::kChildCannot;
using testsupport::readFile;
using testsupport::runInChild;
using testsupport::snapshotTree;
using testsupport::writeFile;

const char* const kNoMounts =
    "no bind mount in a mount namespace of its own here (needs CAP_SYS_ADMIN)";

const QDir::Filters kEverything =
    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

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
    // A session whose removal was interrupted is marked by its name and may have lost its
    // record; the same owner and mode rules hold for it.
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool marked;
        bool taken;
    };
    const QList<Case> cases{
        {"private, own", ::geteuid(), 0700, false, true},
        {"readable by all, own", ::geteuid(), 0755, false, true},
        {"writable by others, own", ::geteuid(), 0757, false, false},
        {"writable by all, own", ::geteuid(), 0777, false, false},
        {"writable by group, own", ::geteuid(), 0770, false, false},
        {"private, another user's", kNobody, 0700, false, false},
        {"writable by all, another user's", kNobody, 0777, false, false},
        {"marked, private, own", ::geteuid(), 0700, true, true},
        {"marked, writable by others, own", ::geteuid(), 0757, true, false},
        {"marked, private, another user's", kNobody, 0700, true, false},
    };
    QStringList expected;
    for (int i = 0; i < cases.size(); ++i) {
        QString dir = temp + "/hollerwire_temp_" + QString::number(i);
        if (cases[i].marked) {
            dir += ".removing";
            ASSERT_TRUE(writeFile(dir + "/left-over", "x"));
        } else {
            ASSERT_TRUE(writeFile(dir + "/update.ini", sessionRecord(dir, install)));
        }
        ASSERT_TRUE(setOwnerAndMode(dir, cases[i].owner, cases[i].mode)) << cases[i].what;
        if (cases[i].taken) expected << dir;
    }
    QStringList found = AbandonedSessions::find(temp, install, QString());
    found.sort();
    expected.sort();
    EXPECT_EQ(found.join('\n').toStdString(), expected.join('\n').toStdString());
}

// A directory of the run's user named like a session whose removal was interrupted but with
// another word after ".removing" (a backup of the user's, say) is none: the sweep leaves it with
// its data. It takes the names a removal gives (six random letters and digits) and those that
// earlier updaters gave (none, or a number).
TEST(AbandonedSessionSweep, TakesOnlyTheNamesARemovalGives) {
    QTemporaryDir root;
    const QString temp = root.filePath("tmp");
    const QString install = root.filePath("app");
    QDir().mkpath(install);
    struct Case {
        const char* suffix;
        bool taken;
    };
    const QList<Case> cases{
        {".removing", true},           {".removing.7", true},       {".removing.Ab3xY9", true},
        {".removing.mybackup", false}, {".removing.abc", false},    {".removing.Ab3xY9z", false},
        {".removing.", false},         {".removing.ab-xy9", false},
    };
    QStringList expected;
    for (int i = 0; i < cases.size(); ++i) {
        const QString dir = temp + "/hollerwire_temp_" + QString::number(i) + cases[i].suffix;
        ASSERT_TRUE(writeFile(dir + "/data", "the user's"));
        ASSERT_TRUE(setOwnerAndMode(dir, ::geteuid(), 0700));
        if (cases[i].taken) expected << dir;
    }
    QStringList swept;
    for (const AbandonedSessions::Removal& removal :
         AbandonedSessions::sweep(temp, install, QString())) {
        EXPECT_TRUE(removal.removed) << removal.dir.toStdString();
        swept << removal.dir;
    }
    swept.sort();
    expected.sort();
    EXPECT_EQ(swept.join('\n').toStdString(), expected.join('\n').toStdString());
    for (int i = 0; i < cases.size(); ++i) {
        if (cases[i].taken) continue;
        const QString dir = temp + "/hollerwire_temp_" + QString::number(i) + cases[i].suffix;
        EXPECT_EQ(readFile(dir + "/data"), "the user's") << cases[i].suffix;
    }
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

// A session holding a bind mount of an outside directory, and a session directory that is
// itself a bind mount of an outside directory made up as a session of the install: the sweep
// enters neither mount, removes the rest and reports both as not removed.
TEST(AbandonedSessionSweep, MountsInASessionOrOfOneAreLeftAndReported) {
    QTemporaryDir root;
    const QString temp = root.filePath("tmp");
    const QString install = root.filePath("app");
    const QString outside = root.filePath("precious");
    const QString fakeSession = root.filePath("precious-session");
    const QString holding = temp + "/hollerwire_temp_5";
    const QString mounted = temp + "/hollerwire_temp_6";
    QDir().mkpath(install);
    for (const char* name : {"etc.conf", "keys/id", ".hidden"})
        ASSERT_TRUE(writeFile(outside + "/" + name, "precious"));
    ASSERT_TRUE(writeFile(fakeSession + "/update.ini", sessionRecord(mounted, install)));
    ASSERT_TRUE(writeFile(fakeSession + "/data/file", "precious"));
    ASSERT_TRUE(writeFile(holding + "/update.ini", sessionRecord(holding, install)));
    for (const char* name : {"a/1", "b/sub/2", "top"})
        ASSERT_TRUE(writeFile(holding + "/" + name, "session"));
    ASSERT_TRUE(QDir().mkpath(holding + "/zmnt") && QDir().mkpath(mounted));
    for (const QString& dir : {holding, fakeSession})
        ASSERT_TRUE(setOwnerAndMode(dir, ::geteuid(), 0700));
    const testsupport::TreeSnapshot outsideBefore = snapshotTree(outside);
    const testsupport::TreeSnapshot fakeBefore = snapshotTree(fakeSession);

    const QString report = root.filePath("report");
    const ChildEnd end = runInChild([&] {
        if (!testsupport::bindMountInOwnNamespace(outside, holding + "/zmnt") ||
            !testsupport::bindMountInOwnNamespace(fakeSession, mounted))
            return kChildCannot;
        QStringList lines;
        for (const AbandonedSessions::Removal& removal :
             AbandonedSessions::sweep(temp, install, QString()))
            lines << removal.dir + (removal.removed ? " removed" : " stayed");
        // Nor is the content of a mount point removed.
        lines << (treeremoval::removeContents(mounted) ? "emptied" : "kept");
        return writeFile(report, lines.join('\n').toUtf8()) ? 0 : 1;
    });
    if (end.exited && end.status == kChildCannot) GTEST_SKIP() << kNoMounts;
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    ASSERT_EQ(end.status, 0);

    EXPECT_EQ(snapshotTree(outside), outsideBefore);
    EXPECT_EQ(snapshotTree(fakeSession), fakeBefore);
    EXPECT_EQ(QString::fromUtf8(readFile(report)),
              holding + " stayed\n" + mounted + " stayed\nkept");
    // Of the holding session only the mount point stayed (empty outside the namespace), under
    // the name its removal gave it; the mounted one was not renamed either.
    const QStringList left = QDir(temp).entryList(kEverything);
    ASSERT_EQ(left.size(), 2);
    EXPECT_TRUE(left.at(0).startsWith("hollerwire_temp_5.removing.") &&
                sessionremoval::isMarkedName(left.at(0)))
        << left.at(0).toStdString();
    EXPECT_EQ(left.at(1), "hollerwire_temp_6");
    EXPECT_EQ(QDir(temp + "/" + left.at(0)).entryList(kEverything), QStringList{"zmnt"});
}

// A kill while a session is removed, at the worst moment: its update.ini, by which a session is
// known, went with the first entries. The next sweep still knows it and removes the rest.
TEST(AbandonedSessionSweep, SessionWhoseRemovalWasKilledIsSweptByTheNextRun) {
    QTemporaryDir root;
    const QString temp = root.filePath("tmp");
    const QString install = root.filePath("app");
    const QString session = temp + "/hollerwire_temp_3";
    QDir().mkpath(install);
    ASSERT_TRUE(writeFile(session + "/update.ini", sessionRecord(session, install)));
    for (const char* name : {"a/1", "b/2", "b/sub/3", "c/4", "top"})
        ASSERT_TRUE(writeFile(session + "/" + name, "session"));
    ASSERT_TRUE(setOwnerAndMode(session, ::geteuid(), 0700));

    const ChildEnd end = runInChild([&] {
        int descents = 0;
        sessionremoval::remove(session, [&](const QString& path) {
            // The listing order decides when update.ini goes; here it goes first.
            if (++descents == 1)
                QFile::remove(QFileInfo(path).path() + "/update.ini");
            else
                ::raise(SIGKILL);
        });
        return 0;
    });
    ASSERT_FALSE(end.exited);
    ASSERT_EQ(end.signal, SIGKILL);
    const QStringList left = QDir(temp).entryList(kEverything);
    ASSERT_EQ(left.size(), 1);
    const QString partly = temp + "/" + left.first();
    EXPECT_FALSE(QFileInfo::exists(partly + "/update.ini"));
    EXPECT_FALSE(QDir(partly).entryList(kEverything).isEmpty());

    const QList<AbandonedSessions::Removal> removals =
        AbandonedSessions::sweep(temp, install, QString());
    ASSERT_EQ(removals.size(), 1);
    EXPECT_EQ(removals.first().dir, partly);
    EXPECT_TRUE(removals.first().removed);
    EXPECT_TRUE(QDir(temp).entryList(kEverything).isEmpty());
}

// dir/d/d/.../d, depth levels below dir, with a file every 1000 levels. Made relative to
// descriptors: its path is far longer than PATH_MAX.
bool makeDeepTree(const QString& dir, int depth) {
    if (!QDir().mkpath(dir)) return false;
    int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < depth; ++level) {
        if (level % 1000 == 0) {
            const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (file < 0) break;
            ::close(file);
        }
        const int next = ::mkdirat(fd, "d", 0700) == 0
                             ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Where to make deep trees: on a memory file system when there is one, since on a disk mounted
// with discard each directory removed can take milliseconds.
QString deepTreeRoot() {
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    return (shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath()) +
           "/update_sweep_tests-XXXXXX";
}

// Runs body in a child whose descriptor limit is `descriptors` and whose stack is 256 KiB.
ChildEnd runWithLimits(rlim_t descriptors, const std::function<bool()>& body) {
    return runInChild([&] {
        const rlimit stack{256 * 1024, 256 * 1024};
        const rlimit files{descriptors, descriptors};
        if (::setrlimit(RLIMIT_STACK, &stack) != 0 || ::setrlimit(RLIMIT_NOFILE, &files) != 0)
            return kChildCannot;
        return body() ? 0 : 1;
    });
}

// A tree far deeper than a small stack could recurse is removed without a crash; one deeper
// than the descriptor limit allows stops the removal, which reports it.
TEST(TreeRemoval, DeepTreesNeedNoStackAndStopAtTheDescriptorLimit) {
    struct Case {
        const char* what;
        int depth;
        rlim_t descriptors;
        bool removed;
    };
    // The case that needs no raised limit first: a skip below ends the remaining cases.
    const QList<Case> cases{
        {"600 levels, 128 descriptors", 600, 128, false},
        {"15000 levels", 15000, 16384, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root(deepTreeRoot());
        const QString tree = root.filePath("tree");
        ASSERT_TRUE(makeDeepTree(tree, c.depth));
        const ChildEnd end =
            runWithLimits(c.descriptors, [&] { return treeremoval::removeTree(tree); });
        if (end.exited && end.status == kChildCannot)
            GTEST_SKIP() << "cannot set a child's stack and descriptor limits";
        EXPECT_TRUE(end.exited) << "signal " << end.signal;
        EXPECT_EQ(end.status, c.removed ? 0 : 1);
        EXPECT_EQ(QFileInfo::exists(tree), !c.removed);
        if (QFileInfo::exists(tree))  // QTemporaryDir could not remove it
            runWithLimits(c.depth + 1024, [&] { return treeremoval::removeTree(tree); });
    }
}

}  // namespace
