// Fixture pieces for the file road: SHA-512 digests, descriptions packed and signed with
// openssl under the test key, patches and packed files made by hwpatch-tool, a version folder
// on the stand-in's disk, and snapshots of an install tree (content digest and mode of every
// entry).
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace testsupport {

QString sha512Hex(const QByteArray& data);

// Signs path with openssl (RSASSA-PSS, SHA-1, salt 8) and the test private key into
// path + ".sig"; true on success.
bool signWithOpenssl(const QString& path);
// Verifies with openssl against a public key (DER PKCS #1 RSAPublicKey).
bool verifyWithOpenssl(const QString& path, const QString& signaturePath,
                       const QString& publicKeyDer);

// Path of the test key pair (private PEM, public DER) and of the test tool.
QString testPrivateKeyPem();
QString testPublicKeyDer();
QString testToolPath();

// Runs a program to its end; true when it exited with status 0.
bool runProgram(const QString& program, const QStringList& args, QByteArray* output = nullptr);

// Runs `hwpatch-tool COMMAND IN... OUT [options...]` on scratch files named after `scratch`
// and returns OUT's bytes; empty on failure. `report` gets what the tool printed. For example
// "ensemble" (a zero-element ensemble patch), "make-patch" (an ensemble patch over the
// executables of old and new), "pack" (a packed file; executables in the executable form).
QByteArray runHwpatchTool(const QString& command, const QList<QByteArray>& inputs,
                          const QString& scratch, const QStringList& options = {},
                          QByteArray* report = nullptr);

// A version folder <root>/<version>/ of the file server.
class VersionFolder {
public:
    VersionFolder(const QString& root, int version);

    QString path() const { return m_dir; }
    // Writes <section>/<name>; returns "sha512::size" of the bytes.
    QString put(const QString& section, const QString& name, const QByteArray& bytes);
    // Packs the description (plain packed file), signs the unpacked text; false on failure.
    bool publishDescription(const QString& fileName, const QByteArray& text);

private:
    QString m_dir;
};

// gzip -9 of the bytes (through a scratch file); empty on failure.
QByteArray gzipBytes(const QByteArray& data, const QString& scratch);

// Permission bits of a file (not following a link); -1 when it does not exist.
int fileMode(const QString& path);

// Relative path -> "sha512 mode" for files, "dir mode" for directories, "link target" for links.
using TreeSnapshot = QMap<QString, QString>;
TreeSnapshot snapshotTree(const QString& dir);

}  // namespace testsupport
