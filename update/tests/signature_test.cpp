// Signatures both ways against openssl, and the digest and signature checks as tasks.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThreadPool>

#include "checksigfunc.h"
#include "checksignaturetaskspecification.h"
#include "fileroad.h"
#include "inprocess.h"
#include "rsafunctions.h"
#include "testsupport.h"

namespace {

using namespace testsupport;

// Fixture for the tests below: each starts with a small settings file at `file` and no signature
// beside it. The signature belongs at the same path plus ".sig", so a test that needs one has to
// make it before it calls check().
class Signature : public InProcessTest {
protected:
    void SetUp() override {
        InProcessTest::SetUp();
        initCrypto();
        file = tmp() + "/hw3_client_linux_amd64.ini";
        writeFile(file, "[client]\na=b::1\n");
    }
    // Runs the check as the updater does and collects its texts.
    bool check(const QString& expectedHash, QStringList* texts = nullptr) {
        // An empty expectedHash makes the check read the ".sig" file and use the embedded key; a
        // filled one is compared with the file's digest.
        CheckSigFunc func(file, expectedHash);
        // Connected before run(), since the texts are sent while it runs.
        auto recorded = recordTexts(&func, &ASyncFunc::message);
        const bool ok = func.run();
        if (texts) *texts = *recorded;
        return ok;
    }
    QString file;
};

TEST_F(Signature, OpensslSignatureVerifiesWithTheEmbeddedKey) {
    ASSERT_TRUE(signWithOpenssl(file));
    // An RSA signature is as long as its modulus, so 128 bytes means a 1024-bit key.
    EXPECT_EQ(readFile(file + ".sig").size(), 128);
    EXPECT_TRUE(check(QString()));
}

TEST_F(Signature, DamageOrAWrongLengthFailsWithoutAnException) {
    ASSERT_TRUE(signWithOpenssl(file));
    const QByteArray content = readFile(file);
    const QByteArray signature = readFile(file + ".sig");
    struct Case {
        const char* name;
        QByteArray content, signature;
    };
    QByteArray flippedContent = content, flippedSignature = signature;
    // One bit is enough: byte 3 is the 'i' of "[client]", 0x69, which becomes 0x68, so the file
    // starts with "[clhent]".
    flippedContent[3] = flippedContent[3] ^ 0x01;
    flippedSignature[60] = flippedSignature[60] ^ 0x01;
    // Each case spoils one half of the pair and keeps the other. The lengths 127 and 129 lie on
    // either side of the valid 128.
    const QList<Case> cases{{"flipped content byte", flippedContent, signature},
                            {"flipped signature byte", content, flippedSignature},
                            {"127-byte signature", content, signature.left(127)},
                            {"129-byte signature", content, signature + 'x'},
                            {"empty signature", content, QByteArray()}};
    for (const Case& c : cases) {
        // Both files are written anew each round, so damage from one case can't make the next one
        // fail.
        writeFile(file, c.content);
        writeFile(file + ".sig", c.signature);
        EXPECT_FALSE(check(QString())) << c.name;
    }
}

TEST_F(Signature, MissingSignatureFileIsNamed) {
    QStringList texts;
    EXPECT_FALSE(check(QString(), &texts));
    // Comparing the whole list also shows that nothing else is reported after the failed open.
    EXPECT_EQ(texts, QStringList{"Could not open file " + file + ".sig for reading"});
}

TEST_F(Signature, OurSignatureVerifiesWithOpenssl) {
    const QString privateDer = tmp() + "/private.der";
    // -traditional makes openssl write the bare PKCS#1 key instead of wrapping it in PKCS#8.
    ASSERT_TRUE(runProgram("openssl", {"rsa", "-in", testPrivateKeyPem(), "-outform", "DER",
                                       "-traditional", "-out", privateDer}));
    ASSERT_TRUE(runProgram(testToolPath(), {"sign", privateDer, file, file + ".sig"}));
    EXPECT_TRUE(verifyWithOpenssl(file, file + ".sig", testPublicKeyDer()));
    EXPECT_TRUE(check(QString()));
    // The old signature stays while one letter changes, so the success above did depend on the
    // content.
    writeFile(file, "[client]\na=c::1\n");
    EXPECT_FALSE(verifyWithOpenssl(file, file + ".sig", testPublicKeyDer()));
}

TEST_F(Signature, KeyMadeBySigningSideWorksWithOpenssl) {
    const QString privateDer = tmp() + "/made.der", publicDer = tmp() + "/made_pub.der";
    ASSERT_TRUE(runProgram(testToolPath(), {"makekey", privateDer, publicDer}));
    ASSERT_TRUE(runProgram(testToolPath(), {"sign", privateDer, file, file + ".sig"}));
    EXPECT_TRUE(verifyWithOpenssl(file, file + ".sig", publicDer));
    EXPECT_TRUE(runProgram(testToolPath(), {"verify", publicDer, file, file + ".sig"}));
    // Another key's signature does not verify with the embedded key.
    EXPECT_FALSE(check(QString()));
}

TEST_F(Signature, DigestComparisonIgnoresCaseOnly) {
    // No ".sig" file exists in this test, so a pass here rests on the digest alone.
    const QString digest = sha512Hex(readFile(file));
    EXPECT_TRUE(check(digest));
    EXPECT_TRUE(check(digest.toUpper()));
    EXPECT_FALSE(check(" " + digest));
    // SHA-512 gives 128 hex digits; a prefix one digit short must not count as a match.
    EXPECT_FALSE(check(digest.left(127)));
    QFile::remove(file);
    QStringList texts;
    EXPECT_FALSE(check(digest, &texts));
    EXPECT_EQ(texts, QStringList{"Could not open file " + file + " for reading"});
}

TEST_F(Signature, TaskReportsAMismatchAndFailsOnlyWhenAskedTo) {
    for (const bool failOnMismatch : {false, true}) {
        // 128 times 'a' has the length and alphabet of a real digest, so the task fails on the
        // comparison and not on the form.
        CheckSignatureTaskSpecification task(file, QString(128, 'a'), failOnMismatch, nullptr, 1);
        // The order false, true matters: the first round must leave the file in place for the
        // second, which deletes it.
        task.setDeleteOnMismatch(failOnMismatch);
        auto texts = recordTexts(&task, &TaskSpecification::message);
        QList<bool> verdicts;
        QObject::connect(&task, &CheckSignatureTaskSpecification::checkDone,
                         [&](bool pass, CheckSignatureTaskSpecification*) { verdicts << pass; });
        task.execute();
        ASSERT_TRUE(waitFor([&] { return task.state() != TaskSpecification::TASK_RUNNING; }));
        EXPECT_EQ(task.state(), failOnMismatch ? TaskSpecification::TASK_FAILED
                                               : TaskSpecification::TASK_FINISHED);
        // The verdict is false in both rounds, even where the task itself ends as finished.
        EXPECT_EQ(verdicts, QList<bool>{false});
        EXPECT_EQ(*texts, QStringList{"Signature check failed for " + file});
        EXPECT_EQ(QFileInfo::exists(file), !failOnMismatch);
    }
}

TEST_F(Signature, LateResultAfterCancelIsDropped) {
    // The digest is the right one, so the worker's own result would be a pass, contrary to the
    // false handed in below.
    CheckSignatureTaskSpecification task(file, sha512Hex(readFile(file)), true, nullptr, 1);
    int ends = 0;
    QObject::connect(&task, &TaskSpecification::finished, [&] { ++ends; });
    QObject::connect(&task, &TaskSpecification::canceled, [&] { ++ends; });
    task.execute();
    task.runDone(false);  // stands in for a verdict that arrives once the task stopped running
    EXPECT_EQ(ends, 1);
    // An idle pool only shows that the worker has returned. A result it queued for this thread
    // could still be pending, so the event loop runs a little longer before the count is checked
    // again.
    ASSERT_TRUE(waitFor([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }));
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(ends, 1);
}

}  // namespace
