// The planner: product description lines, installed files and earlier downloads in, the update
// plan out.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "filereplacetaskspecification.h"
#include "fileroad.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "roadtest.h"

namespace {

using namespace testsupport;

// Runs the planner in process against files the tests lay out in the install and temporary
// directories. A test first writes the installed files and earlier downloads, then calls plan with
// description text, and finally checks the returned flag, the plan in result and the messages in
// texts. Each call to plan replaces both result and texts, so one test can plan several times in a
// row, and what it reads afterwards belongs to the latest call.
class Planner : public RoadTest {
protected:
    // Plans from the given description text; returns the planner's result.
    bool plan(const QByteArray& ini, int type = 1) {
        Configuration* c = config(type);
        writeFile(MakeDownloadReplaceListFunc::productIniPath(temp(), type), ini);
        // Emptied before the function gets its address, so entries of an earlier call cannot mix
        // into this plan.
        result = UpdatePlan();
        MakeDownloadReplaceListFunc func(c, &result);
        // Connected before run, since messages emitted during the run would otherwise be missed.
        texts = recordTexts(&func, &ASyncFunc::message);
        return func.run();
    }
    // The hash and size pair of a description line, joined by "::"; for "same" it is the SHA-512
    // in hex followed by "::4".
    static QString entry(const QByteArray& data) {
        return sha512Hex(data) + "::" + QString::number(data.size());
    }
    // Keeps the plan's own order, so comparisons against it also check the order of the downloads.
    QStringList downloads() const {
        QStringList out;
        for (const DownloadEntry& d : result.downloads) out << d.section + "/" + d.name;
        return out;
    }
    UpdatePlan result;
    std::shared_ptr<QStringList> texts;
};

TEST_F(Planner, EmptyDescriptionFails) {
    // Nothing at all, a key outside a section, and a section without lines: none of them names a
    // file, and the plan fails with the same message.
    for (const QByteArray& ini : {QByteArray(), QByteArray("a=b\n"), QByteArray("[client]\n")}) {
        EXPECT_FALSE(plan(ini));
        EXPECT_EQ(texts->last(), "No files in product ini");
    }
}

TEST_F(Planner, DecidesPerLineBetweenFullFilePatchAndNothing) {
    writeFile(inst() + "/same.txt", "same");
    writeFile(inst() + "/changed.txt", "old");
    writeFile(inst() + "/lib.so", "v1");
    // A plain line holds one hash and size pair. The lines for lib.so hold two pairs and a target:
    // first the pair of the file to download, then that of the unpacked result or, for a patch, of
    // the installed file it applies to. "three" has three fields, which fits neither form, and
    // costs a warning rather than the plan.
    const QByteArray ini =
        "[client]\n"
        "missing.txt=" +
        entry("m").toUtf8() + "\n" + "same.txt=" + entry("same").toUtf8() + "\n" +
        "changed.txt=" + entry("new").toUtf8() + "\n" +
        "lib.so._lzma2_=" + entry("packed").toUtf8() + "::" + entry("v2").toUtf8() + "::lib.so\n" +
        "lib.so.a_patch_=" + entry("pa").toUtf8() + "::" + entry("v1").toUtf8() + "::lib.so\n" +
        "lib.so.b_patch_=" + entry("pb").toUtf8() + "::" + entry("v1").toUtf8() + "::lib.so\n" +
        "three=a::b::c\n";
    ASSERT_TRUE(plan(ini));
    // Sorted by key, not in the order of the text: missing.txt comes first in the description and
    // last here. same.txt is absent because its installed content already matches.
    EXPECT_EQ(downloads(),
              (QStringList{"client/changed.txt", "client/lib.so.b_patch_", "client/missing.txt"}));
    ASSERT_EQ(result.replacements.size(), 3);
    // The replacement keeps the name of the full file and carries the patch beside it, while the
    // download at the same index is the patch itself.
    const ReplaceEntry& patched = result.replacements.at(1);
    EXPECT_EQ(patched.name, "lib.so._lzma2_");
    EXPECT_EQ(patched.patchName, "lib.so.b_patch_");  // the later of two matching patches
    EXPECT_EQ(result.downloads.at(1).hash, sha512Hex("pb"));
    EXPECT_TRUE(texts->contains("Warning: product ini contains invalid line in section client"));
}

// No lib.so is installed here, so there is no v1 for the patch to start from and the packed full
// file is fetched instead.
TEST_F(Planner, MissingInstalledFileGetsTheFullFileEvenWithPatches) {
    ASSERT_TRUE(plan("[client]\nlib.so._lzma2_=" + entry("p").toUtf8() + "::" +
                     entry("v2").toUtf8() + "::lib.so\nlib.so.a_patch_=" + entry("pa").toUtf8() +
                     "::" + entry("v1").toUtf8() + "::lib.so\n"));
    EXPECT_EQ(downloads(), QStringList{"client/lib.so._lzma2_"});
}

TEST_F(Planner, VerifiedEarlierDownloadIsNotFetchedAgain) {
    writeFile(temp() + "/a.txt", "a");
    // Seven bytes where the description asks for the one byte "b", so this leftover does not count
    // as downloaded.
    writeFile(temp() + "/b.txt", "damaged");
    ASSERT_TRUE(
        plan("[client]\na.txt=" + entry("a").toUtf8() + "\nb.txt=" + entry("b").toUtf8() + "\n"));
    EXPECT_EQ(downloads(), QStringList{"client/b.txt"});
    // a.txt needs no download but still has to be moved into the install, so both files are
    // replaced.
    EXPECT_EQ(result.replacements.size(), 2);
}

TEST_F(Planner, DeleteCodesAndInstallCommands) {
    for (const char* name : {"c0", "c1", "c2", "c10", "c11", "c12", "c13", "cx"})
        writeFile(inst() + "/" + name, "x");
    QDir().mkpath(inst() + "/dir");
    ASSERT_TRUE(
        plan("[delete]\nc0=0\nc1=-1\nc2=2\nc10=10\nc11=11\nc12=12\nc13=13\ncx=x\n"
             "gone=1\n[preinstall]\npre.sh=linux64::LINUX64, a::b\nwin.exe=win32\n"
             "[postinstall]\npost.sh=linux64\n[x]\nf=" +
             entry("f").toUtf8() + "\n"));
    // Code 2 deletes recursively; 0, -1, 12 and the non-numeric x delete plainly, while 10, 11 and
    // 13 yield no deletion. "gone" is not installed and is dropped. The names sort as text, which
    // puts c12 before c2.
    QStringList deleted;
    for (const DeleteEntry& d : result.deletions) deleted << d.name + (d.recursive ? "/r" : "");
    EXPECT_EQ(deleted, (QStringList{"c0", "c1", "c12", "c2/r", "cx"}));
    // The win32 command is counted too, so choosing by platform is not done in the plan.
    ASSERT_EQ(result.preInstall.size(), 2);
    EXPECT_EQ(result.preInstall.at(0).command, "pre.sh");
    // What stands before the comma does not reach the arguments; "a::b" after it is split into
    // two.
    EXPECT_EQ(result.preInstall.at(0).args, (QStringList{"a", "b"}));
    ASSERT_EQ(result.postInstall.size(), 1);
    EXPECT_TRUE(result.postInstall.at(0).args.isEmpty());
}

TEST_F(Planner, LinesLeavingTheirDirectoryFailThePlanAndAreNamed) {
    struct Case {
        const char* name;
        QByteArray ini;
        QString line;  // section and line as the refusal names them
    };
    // A well-formed pair, so that the path is what gets a line refused.
    const QByteArray e = entry("x").toUtf8();
    const QList<Case> cases{
        {"file key leaving the directory", "[c]\nok=" + e + "\n..%2Fx=" + e + "\n", "c: ../x=" + e},
        {"target leaving the directory", "[c]\nt=" + e + "::" + e + "::../../etc/x\n",
         "c: t=" + e + "::" + e + "::../../etc/x"},
        {"absolute target", "[c]\nt=" + e + "::" + e + "::/etc/x\n",
         "c: t=" + e + "::" + e + "::/etc/x"},
        {"absolute delete", "[delete]\n%2Fetc%2Fpasswd=1\n[c]\nok=" + e + "\n",
         "delete: /etc/passwd="},  // the reader finds no value under a leading "/"
        {"dot delete", "[delete]\n.=2\n[c]\nok=" + e + "\n", "delete: .=2"},
        {"patch target leaving", "[c]\np_patch_=" + e + "::" + e + "::..\nok=" + e + "\n",
         "c: p_patch_=" + e + "::" + e + "::.."},
        {"command leaving", "[preinstall]\n..%2Fx.sh=linux64\n[c]\nok=" + e + "\n",
         "preinstall: ../x.sh=linux64"},
    };
    // One bad line fails the whole plan, even beside a good "ok" line. Keys are checked after
    // decoding: "..%2Fx" is refused, and named, as "../x".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(plan(c.ini));
        EXPECT_EQ(texts->last().toStdString(), ("Refused product ini line in section " + c.line +
                                                " leaves the install or temporary directory")
                                                   .toStdString());
    }
}

TEST_F(Planner, UnchangedCommandRunsFromACopyOfTheInstalledFile) {
    writeFile(inst() + "/tool.sh", "#!/bin/sh\n");
    ASSERT_TRUE(plan("[client]\ntool.sh=" + entry("#!/bin/sh\n").toUtf8() +
                     "\n[postinstall]\ntool.sh=linux64\n"));
    // The tool is already up to date, so nothing is fetched, yet the command needs a file in the
    // temporary directory; the planner puts the copy there.
    EXPECT_TRUE(result.downloads.isEmpty());
    EXPECT_TRUE(result.replacements.isEmpty());
    EXPECT_EQ(readFile(temp() + "/tool.sh"), "#!/bin/sh\n");
}

TEST_F(Planner, UpdaterRunCopiesUnchangedFilesIntoTheSession) {
    writeFile(inst() + "/lib/x.so", "same");
    // The second pair matches the installed file, so the differing hash of the packed file does
    // not matter. The copy lands under the target path, with its subdirectory and without the
    // "._lzma2_" suffix. The last argument, 0, selects the updater's own description instead of
    // the default type 1.
    ASSERT_TRUE(plan("[updater]\nlib/x.so._lzma2_=" + entry("p").toUtf8() +
                         "::" + entry("same").toUtf8() + "::lib/x.so\n",
                     0));
    EXPECT_TRUE(result.downloads.isEmpty());
    EXPECT_EQ(readFile(temp() + "/lib/x.so"), "same");
}

TEST_F(Planner, CompleteProgramLeftWithoutItsModeBecomesRunnable) {
    writeFile(inst() + "/hw3client_linux_amd64", "client");
    writeFile(inst() + "/notes.txt", "notes");
    // A known mode without execute bits, to show that planning leaves the mode of an ordinary file
    // alone.
    QFile::setPermissions(inst() + "/notes.txt", QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(plan("[c]\nhw3client_linux_amd64=" + entry("client").toUtf8() +
                     "\nnotes.txt=" + entry("notes").toUtf8() + "\n"));
    // The contents match, so the mode is repaired during planning and not by a replacement.
    EXPECT_TRUE(result.replacements.isEmpty());
    EXPECT_EQ(fileMode(inst() + "/hw3client_linux_amd64"), 0755);
    EXPECT_EQ(fileMode(inst() + "/notes.txt"), 0600);
}

TEST_F(Planner, InterruptedReplacementIsRecoveredBeforePlanning) {
    // A backup without its file means the replacement stopped halfway: the old content is put
    // back, and since it differs from "new a" the file is downloaded.
    writeFile(FileReplaceTaskSpecification::backupPath(inst() + "/a.txt"), "old a");
    // With both file and backup present the new file stays and the backup goes; b.txt then matches
    // its line and needs no download.
    writeFile(inst() + "/b.txt", "new b");
    writeFile(FileReplaceTaskSpecification::backupPath(inst() + "/b.txt"), "old b");
    // Files the description does not name are settled as well.
    writeFile(FileReplaceTaskSpecification::backupPath(inst() + "/sub/c.txt"), "old c");
    writeFile(inst() + "/d.txt", "new d");
    writeFile(FileReplaceTaskSpecification::backupPath(inst() + "/d.txt"), "old d");
    ASSERT_TRUE(plan("[c]\na.txt=" + entry("new a").toUtf8() +
                     "\nb.txt=" + entry("new b").toUtf8() + "\n"));
    EXPECT_EQ(readFile(inst() + "/a.txt"), "old a");
    EXPECT_FALSE(QFileInfo::exists(FileReplaceTaskSpecification::backupPath(inst() + "/b.txt")));
    EXPECT_EQ(downloads(), QStringList{"c/a.txt"});
    EXPECT_EQ(readFile(inst() + "/sub/c.txt"), "old c");
    EXPECT_EQ(readFile(inst() + "/d.txt"), "new d");
    EXPECT_TRUE(FileReplaceTaskSpecification::interruptedReplacements(inst()).isEmpty());
}

}  // namespace
