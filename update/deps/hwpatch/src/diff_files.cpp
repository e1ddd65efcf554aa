/*
 * Runs the diff writer and the patcher on files named by path. Inputs are mapped and handed over
 * as cursors, and the result is built wholly in memory before the output path is touched, so a
 * failed diff or patch writes no file.
 */
#include "hwpatch/diff_files.h"

#include "hwpatch/byte_diff.h"
#include "hwpatch/mapped_file.h"
#include "log_lines.h"

namespace hwpatch {
namespace {

// A readable file as a cursor; an empty file gives an empty cursor.
bool mapInput(const char* path, MappedInputFile& file, InputCursor& cursor) {
    if (file.open(path)) {
        cursor = InputCursor(file.data(), file.size());
        return true;
    }
    // A failed open that still left a descriptor and a size of zero is an empty file, which is
    // valid input; other failures are logged with the path.
    if (file.hasDescriptor() && file.fileSize() == 0) {
        cursor = InputCursor();
        return true;
    }
    LogError(std::string("could not open ") + path);
    return false;
}

bool writeResult(const char* path, const OutputBuffer& result) {
    if (WriteWholeFile(path, result.data(), result.length()).complete(result.length())) return true;
    LogError("could not write output file");
    return false;
}

}  // namespace

bool CreateDiffFiles(const char* oldPath, const char* newPath, const char* diffPath, int method,
                     bool withHeader) {
    // The cursors are built on the mapped bytes, so the files are declared here and stay open
    // until the diff is done.
    MappedInputFile oldFile, newFile;
    InputCursor oldCursor, newCursor;
    if (!mapInput(oldPath, oldFile, oldCursor) || !mapInput(newPath, newFile, newCursor))
        return false;
    OutputBuffer diff;
    if (!CreateDiff(oldCursor, newCursor, diff, withHeader, method)) return false;
    return writeResult(diffPath, diff);
}

bool ApplyDiffFiles(const char* oldPath, const char* diffPath, const char* newPath,
                    bool withHeader) {
    MappedInputFile oldFile, diffFile;
    InputCursor oldCursor, diffCursor;
    if (!mapInput(oldPath, oldFile, oldCursor) || !mapInput(diffPath, diffFile, diffCursor))
        return false;
    OutputBuffer result;
    if (!ApplyDiff(oldCursor, diffCursor, result, withHeader)) return false;
    return writeResult(newPath, result);
}

}  // namespace hwpatch
