// The four slow file steps, each a task whose work runs on the worker pool: copy a download
// into place, unpack a packed (LZMA2) file, unpack a gzip file, apply an ensemble patch.
// Every one writes its destination whole or not at all (a new file beside it that replaces it
// only when complete, every write, sync and close checked), so an interrupted or failed step
// never leaves a half-written file. A destination that could not be written is reported on the
// error signal with its path and the reason. A success is recorded as a created file in the
// rollback list when there is one.
#pragma once

#include "slowfileopfunc.h"
#include "slowfileopspecification.h"

class FileCopyTaskSpecification : public SlowFileOpSpecification {
    Q_OBJECT
public:
    // Fails when the destination exists: a copy never overwrites.
    FileCopyTaskSpecification(RollbackDataList* rollback, const QString& src, const QString& dst,
                              QObject* parent, qreal weight);
    ASyncFunc* createFunc() override;
};

class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification {
    Q_OBJECT
public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList* rollback, const QString& src,
                                      const QString& dst, QObject* parent, qreal weight);
    ASyncFunc* createFunc() override;
};

class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification {
    Q_OBJECT
public:
    // A file without a gzip header is passed through unchanged.
    FileUnpackTaskSpecification_zip(RollbackDataList* rollback, const QString& src,
                                    const QString& dst, QObject* parent, qreal weight);
    ASyncFunc* createFunc() override;
};

class FileTaskSpecification_patch : public SlowFileOpSpecification {
    Q_OBJECT
public:
    FileTaskSpecification_patch(RollbackDataList* rollback, const QString& oldFile,
                                const QString& patchFile, const QString& newFile, QObject* parent,
                                qreal weight);
    ASyncFunc* createFunc() override;
};

class FileCopyFunc : public SlowFileOpFunc {
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;
    bool run() override;
};

class FileUnpackFunc_lzma2 : public SlowFileOpFunc {
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;
    bool run() override;
    // *writeError, when given, gets the errno of a failed write of dst, else 0.
    static bool unpackFile(const QString& src, const QString& dst, int* writeError = nullptr);
};

class FileUnpackFunc_Zip : public SlowFileOpFunc {
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;
    bool run() override;
    // *writeError, when given, gets the errno of a failed write of dst, else 0.
    static bool unzipFile(const QString& dst, const QString& src, int* writeError = nullptr);
};

class FileFuncPatch : public SlowFileOpFunc {
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;
    bool run() override;
    // *writeError, when given, gets the errno of a failed write of newFile, else 0.
    static bool patchFile(const QString& oldFile, const QString& patchFile, const QString& newFile,
                          int* writeError = nullptr);
    static bool ApplyEnsemblePatch(const QString& oldFile, const QString& patchFile,
                                   const QString& newFile, int* writeError = nullptr);
};
