/*
 * Decides whether one file is accepted, by digest or by detached signature. run() takes the digest
 * path when an expected hash was given and the RSA path otherwise, so an empty hash does not mean
 * that the check is skipped. A file that cannot be read sends a message and gives false; a plain
 * mismatch gives false without a message, which leaves the report to the caller.
 */
#include "checksigfunc.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>

#include "rsafunctions.h"

CheckSigFunc::CheckSigFunc(const QString& filePath, const QString& expectedHash)
    : m_FilePath(filePath), m_ExpectedHash(expectedHash) {}

bool CheckSigFunc::run() {
    return m_ExpectedHash.isEmpty() ? checkRSA() : checkHash();
}

bool CheckSigFunc::readWholeFile(const QString& path, QByteArray* out) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(path));
        return false;
    }
    // A failed read, or a file that shrinks after this point, yields fewer bytes than size, and
    // the comparison below turns that into a failure.
    const qint64 size = file.size();
    *out = file.read(size);
    if (out->size() != size) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    return true;
}

QString CheckSigFunc::fileDigest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(path));
        return QString();
    }
    QCryptographicHash hash(QCryptographicHash::Sha512);
    // The error test catches a read that broke off midway, whose digest would cover only the first
    // part of the file.
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return QString();
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool CheckSigFunc::checkHash() {
    const QString digest = fileDigest(m_FilePath);
    // An empty digest stands for an unreadable file and must not match; ignoring case lets an
    // upper-case expected hash match the lower-case toHex output.
    return !digest.isEmpty() && m_ExpectedHash.compare(digest, Qt::CaseInsensitive) == 0;
}

bool CheckSigFunc::checkRSA() {
    QByteArray content, signature;
    if (!readWholeFile(m_FilePath, &content)) {
        qDebug() << "RSA check failed, could not read" << m_FilePath;
        return false;
    }
    const QString sigPath = m_FilePath + QStringLiteral(".sig");
    if (!readWholeFile(sigPath, &signature)) {
        qDebug() << "RSA check failed, could not read" << sigPath;
        return false;
    }
    // A crypt_exception from the RSA calls becomes a plain false, just like an unreadable file.
    try {
        RsaKey key;
        importKey(key.get(), kEmbeddedPublicKey, sizeof kEmbeddedPublicKey);
        key.markSet();
        const bool valid =
            verifyData(key.get(), reinterpret_cast<const unsigned char*>(content.constData()),
                       static_cast<unsigned long>(content.size()),
                       reinterpret_cast<const unsigned char*>(signature.constData()),
                       static_cast<unsigned long>(signature.size()));
        qDebug() << "RSA check" << (valid ? "true" : "false");
        return valid;
    } catch (const crypt_exception& e) {
        qDebug() << "RSA check failed, caught exception" << e.what();
        return false;
    }
}

bool checkFileSignature(const QString& filePath, const QString& expectedHash) {
    CheckSigFunc check(filePath, expectedHash);
    return check.run();
}
