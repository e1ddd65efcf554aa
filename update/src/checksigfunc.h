// The pool-side check of one file: its SHA-512 against an expected digest, or - when no digest
// is given - its detached signature "<file>.sig" against the embedded public key.
// Texts go out through message; run never throws.
#pragma once

#include <QByteArray>
#include <QString>

#include "asyncfunc.h"

class CheckSigFunc : public ASyncFunc {
    Q_OBJECT
public:
    CheckSigFunc(const QString& filePath, const QString& expectedHash);

    bool run() override;
    bool checkRSA();
    // Streams the file, so files of any size are checked.
    bool checkHash();
    bool readWholeFile(const QString& path, QByteArray* out);

    // Lower-case hex SHA-512 of a file; empty when it cannot be read (message sent).
    QString fileDigest(const QString& path);

private:
    QString m_FilePath;
    QString m_ExpectedHash;
};

// Runs one check synchronously on the calling thread (for the planner); nobody hears its texts.
bool checkFileSignature(const QString& filePath, const QString& expectedHash);
