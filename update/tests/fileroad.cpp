/*
 * Makes and checks the fixtures of the update tests by running real programs (openssl, gzip, the
 * patch tool) and passing data through scratch files. Each of these runs goes through runProgram,
 * so a program that is missing, hangs or fails turns into false or empty bytes for the caller. A
 * version folder is filled payloads first: put returns the digest and size that a description line
 * quotes, and publishDescription then packs and signs the finished text.
 */
#include "fileroad.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>

#include "fixturetools.h"
#include "testsupport.h"

namespace testsupport {

QString sha512Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

QString testPrivateKeyPem() {
    return QStringLiteral(UPDATE_TEST_KEY_DIR "/TEST_ONLY_private_key.pem");
}

QString testPublicKeyDer() {
    return QStringLiteral(UPDATE_TEST_KEY_DIR "/TEST_ONLY_public_key.der");
}

QString testToolPath() {
    return QStringLiteral(UPDATE_TEST_TOOL);
}

bool runProgram(const QString& program, const QStringList& args, QByteArray* output) {
    QProcess process;
    process.start(program, args);
    // This is false both for a program that never started and for one still running after 60
    // seconds. The second wait collects the killed child before the QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    // Filled on a nonzero exit too, stdout first and then stderr, so a test can show what a failed
    // program said; a timeout leaves it untouched.
    if (output) *output = process.readAllStandardOutput() + process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QByteArray runHwpatchTool(const QString& command, const QList<QByteArray>& inputs,
                          const QString& scratch, const QStringList& options, QByteArray* report) {
    QStringList args{command};
    for (int i = 0; i < inputs.size(); ++i) {
        const QString path = scratch + ".in" + QString::number(i);
        if (!writeFile(path, inputs[i])) return {};
        args << path;
    }
    const QString out = scratch + ".out";
    args << out << options;
    // An output left by an earlier call with the same scratch name must not pass for this call's
    // result.
    QFile::remove(out);
    const bool ok = runProgram(QStringLiteral(HWPATCH_TOOL), args, report);
    const QByteArray bytes = ok ? readFile(out) : QByteArray();
    for (int i = 0; i < inputs.size(); ++i) QFile::remove(scratch + ".in" + QString::number(i));
    QFile::remove(out);
    return bytes;
}

namespace {
// Signing and verifying share this list because a PSS signature verifies only under the salt
// length and MGF1 digest it was made with.
const QStringList kPssOptions{"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8",
                              "-sigopt", "rsa_mgf1_md:sha1"};
}  // namespace

bool signWithOpenssl(const QString& path) {
    return runProgram("openssl",
                      QStringList{"dgst", "-sha1"} + kPssOptions +
                          QStringList{"-sign", testPrivateKeyPem(), "-out", path + ".sig", path});
}

bool verifyWithOpenssl(const QString& path, const QString& signaturePath,
                       const QString& publicKeyDer) {
    // The process id keeps test processes running side by side from overwriting each other's key
    // file.
    const QString pem = QDir::tempPath() + "/update_test_public_" +
                        QString::number(QCoreApplication::applicationPid()) + ".pem";
    // Turns the bare PKCS #1 key into the PEM public key form that is handed to dgst -verify
    // below.
    if (!runProgram("openssl", {"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", publicKeyDer,
                                "-pubout", "-out", pem}))
        return false;
    const bool valid =
        runProgram("openssl", QStringList{"dgst", "-sha1"} + kPssOptions +
                                  QStringList{"-verify", pem, "-signature", signaturePath, path});
    QFile::remove(pem);
    return valid;
}

VersionFolder::VersionFolder(const QString& root, int version)
    : m_dir(root + "/" + QString::number(version)) {
    QDir().mkpath(m_dir);
}

QString VersionFolder::put(const QString& section, const QString& name, const QByteArray& bytes) {
    writeFile(m_dir + "/" + section + "/" + name, bytes);
    // Five bytes give 128 hex digits followed by "::5".
    return sha512Hex(bytes) + "::" + QString::number(bytes.size());
}

bool VersionFolder::publishDescription(const QString& fileName, const QByteArray& text) {
    const QString scratch = m_dir + "/.unpacked/" + fileName;
    const QByteArray packed = makePlainPacked(text);
    // The signature covers the unpacked text, not the packed bytes. The text stays under
    // .unpacked, where tests read it back to derive changed descriptions.
    if (packed.isEmpty() || !writeFile(scratch, text) ||
        !writeFile(m_dir + "/" + fileName + "._lzma2_", packed) || !signWithOpenssl(scratch))
        return false;
    // QFile::rename does not overwrite, so publishing a description again would fail while the old
    // signature exists.
    QFile::remove(m_dir + "/" + fileName + ".sig");
    return QFile::rename(scratch + ".sig", m_dir + "/" + fileName + ".sig");
}

QByteArray gzipBytes(const QByteArray& data, const QString& scratch) {
    QByteArray out;
    if (!writeFile(scratch, data) || !runProgram("gzip", {"-9", "-c", scratch}, &out)) return {};
    QFile::remove(scratch);
    return out;
}

int fileMode(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

TreeSnapshot snapshotTree(const QString& dir) {
    TreeSnapshot snapshot;
    // Hidden and System bring in dot files, dangling links and FIFOs, which a comparison of two
    // snapshots would otherwise miss. Links to directories are listed but not entered.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(dir).relativeFilePath(path);
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
        const QString mode = QString::number(st.st_mode & 07777, 8);
        // lstat describes the link itself, so a link is recorded by its target and the content
        // behind it is not read.
        if (S_ISLNK(st.st_mode))
            snapshot[relative] = "link " + QFileInfo(path).symLinkTarget();
        else if (S_ISDIR(st.st_mode))
            snapshot[relative] = "dir " + mode;
        else
            snapshot[relative] = sha512Hex(readFile(path)) + " " + mode;
    }
    return snapshot;
}

}  // namespace testsupport
