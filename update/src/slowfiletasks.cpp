/*
 * Implements the copy, unpack, unzip and patch steps, each as a pair of classes. The specification
 * builds the failure text and, in createFunc, a function object with the same paths; that object's
 * run() does the file work and returns success or failure. Copy and unzip stream through a
 * WholeFileWriter here, while unpack and patch leave the work to the hwpatch library. A failed
 * write carries its errno back to run(), which reports it through writeFailed; other failures only
 * return false.
 */
#include "slowfiletasks.h"

#include <hwpatch/ensemble_patch.h>
#include <hwpatch/packed_file.h>
#include <zlib.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <memory>

#include "wholefilewriter.h"

// The two-argument arg() fills both places in one pass, so a "%2" inside the source path stays as
// it is and is not replaced by the destination.
FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* rollback, const QString& src,
                                                     const QString& dst, QObject* parent,
                                                     qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not copy '%1' to '%2'").arg(src, dst), rollback,
                              src, dst, parent, weight) {}

ASyncFunc* FileCopyTaskSpecification::createFunc() {
    return new FileCopyFunc(m_src, m_dst);
}

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList* rollback,
                                                                     const QString& src,
                                                                     const QString& dst,
                                                                     QObject* parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not unpack '%1' to '%2'").arg(src, dst),
                              rollback, src, dst, parent, weight) {}

ASyncFunc* FileUnpackTaskSpecification_lzma2::createFunc() {
    return new FileUnpackFunc_lzma2(m_src, m_dst);
}

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList* rollback,
                                                                 const QString& src,
                                                                 const QString& dst,
                                                                 QObject* parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not unzip '%1' to '%2'").arg(src, dst),
                              rollback, src, dst, parent, weight) {}

ASyncFunc* FileUnpackTaskSpecification_zip::createFunc() {
    return new FileUnpackFunc_Zip(m_src, m_dst);
}

// The old file takes the base class's source place, so m_src is the file to be patched. The patch
// file is not named in the failure text, only in the log.
FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList* rollback,
                                                         const QString& oldFile,
                                                         const QString& patchFile,
                                                         const QString& newFile, QObject* parent,
                                                         qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not patch '%1' to '%2'").arg(oldFile, newFile),
                              rollback, oldFile, patchFile, newFile, parent, weight) {
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << oldFile << "patchFile:" << patchFile << "dstFile:" << newFile;
}

// The three-path constructor is needed here; the two-path one would leave m_patch empty.
ASyncFunc* FileTaskSpecification_patch::createFunc() {
    return new FileFuncPatch(m_src, m_patch, m_dst);
}

// The link test is needed beside exists(), which follows links and so is false for a link whose
// target is missing. A refused destination returns plain false, with no error signal from here.
bool FileCopyFunc::run() {
    qDebug() << "run" << m_src << m_dst;
    // Never over an existing file. The copy is written beside the destination and renamed into
    // place whole, as a new file with the mode its line gives every file, not with the
    // source's: a program that also is an install command was made owner-only to run it.
    if (QFileInfo::exists(m_dst) || QFileInfo(m_dst).isSymLink()) return false;
    QFile in(m_src);
    if (!in.open(QIODevice::ReadOnly)) return false;
    WholeFileWriter out(m_dst, WholeFileWriter::KeepExisting);
    char buffer[65536];
    for (;;) {
        // Zero is the end of the file and a negative count a read error. They must stay apart, or
        // a failed read would commit a shortened copy. A file of 150000 bytes comes as 65536,
        // 65536 and 18928 bytes, then 0.
        const qint64 n = in.read(buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) return false;
        if (!out.write(buffer, n)) return writeFailed(out.error());
    }
    return out.commit() || writeFailed(out.error());
}

bool FileUnpackFunc_lzma2::run() {
    int writeError = 0;
    // writeError stays 0 when the failure was not a write, and then no error signal is sent.
    // writeFailed returns false, so calling it adds the report without changing the result.
    return unpackFile(m_src, m_dst, &writeError) || (writeError != 0 && writeFailed(writeError));
}

bool FileUnpackFunc_lzma2::unpackFile(const QString& src, const QString& dst, int* writeError) {
    // The encoded names are temporaries that live until the end of this full expression, so the
    // pointers stay valid for the whole call but must not be kept after it.
    const bool ok = hwpatch::UnpackPackedFile(QFile::encodeName(src).constData(),
                                              QFile::encodeName(dst).constData(), writeError);
    qDebug() << "unpackFile" << src << dst << (ok ? "true" : "false");
    return ok;
}

bool FileUnpackFunc_Zip::run() {
    int writeError = 0;
    // The destination comes first here, unlike in unpackFile; both are strings, so a swap would
    // compile.
    return unzipFile(m_dst, m_src, &writeError) || (writeError != 0 && writeFailed(writeError));
}

bool FileUnpackFunc_Zip::unzipFile(const QString& dst, const QString& src, int* writeError) {
    // Cleared before the first return, so a source that cannot be opened is not taken for a failed
    // write.
    if (writeError != nullptr) *writeError = 0;
    // unique_ptr calls this on each way out of the function, but not for a null pointer, so a
    // failed gzopen closes nothing.
    struct GzCloser {
        void operator()(gzFile_s* file) const { gzclose(file); }
    };
    std::unique_ptr<gzFile_s, GzCloser> in(gzopen(QFile::encodeName(src).constData(), "rb"));
    if (!in) return false;
    // The output gets its name only once the whole input was read: a failure leaves no file.
    WholeFileWriter out(dst, WholeFileWriter::ReplaceExisting);
    // Shared by the write and the commit: hands on the writer's errno if the caller asked for it,
    // and returns false so that both can return it directly.
    const auto failedWrite = [&] {
        if (writeError != nullptr) *writeError = out.error();
        return false;
    };
    gzrewind(in.get());
    char buffer[16384];
    for (;;) {
        // The count is of unpacked bytes, whatever the size of the source: 40000 of them come as
        // 16384, 16384 and 7232. A negative count leaves before the commit and with writeError
        // still 0.
        const int n = gzread(in.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) return false;
        if (!out.write(buffer, n)) return failedWrite();
    }
    return out.commit() || failedWrite();
}

bool FileFuncPatch::run() {
    int writeError = 0;
    return patchFile(m_src, m_patch, m_dst, &writeError) ||
           (writeError != 0 && writeFailed(writeError));
}

bool FileFuncPatch::patchFile(const QString& oldFile, const QString& patchFile,
                              const QString& newFile, int* writeError) {
    const bool result = ApplyEnsemblePatch(oldFile, patchFile, newFile, writeError);
    qDebug() << "Patch result" << (result ? "true" : "false");
    return result;
}

bool FileFuncPatch::ApplyEnsemblePatch(const QString& oldFile, const QString& patchFile,
                                       const QString& newFile, int* writeError) {
    // writeError goes straight to the library, so the value that run() tests is the one set there.
    const int status = hwpatch::ApplyPatchFiles(QFile::encodeName(oldFile).constData(),
                                                QFile::encodeName(patchFile).constData(),
                                                QFile::encodeName(newFile).constData(), writeError);
    qDebug() << "ApplyEnsemblePatch status =" << status;
    // The switch only chooses a log text. A status without a case of its own is logged as a number
    // above, and the return below still counts it as a failure unless it is PATCH_OK.
    switch (status) {
        case hwpatch::PATCH_BAD_MAGIC:
            qDebug() << "Not an ensemble patch";
            break;
        case hwpatch::PATCH_BAD_VERSION:
            qDebug() << "Wrong version patch";
            break;
        case hwpatch::PATCH_BAD_HEADER:
            qDebug() << "Corrupt patch";
            break;
        case hwpatch::PATCH_STREAM_ERROR:
            qDebug() << "Stream error (likely out of memory or disk space)";
            break;
        case hwpatch::PATCH_DISASSEMBLY_FAILED:
            qDebug() << "Disassembly failed (could be because of memory issues)";
            break;
        default:
            break;
    }
    return status == hwpatch::PATCH_OK;
}
