// File-level byte diffs, for tools and tests: map the inputs, run the diff in memory, write the
// result whole. An empty input file is fine (it stands for no bytes).
#pragma once

namespace hwpatch {

bool CreateDiffFiles(const char* oldPath, const char* newPath, const char* diffPath, int method,
                     bool withHeader);
bool ApplyDiffFiles(const char* oldPath, const char* diffPath, const char* newPath,
                    bool withHeader);

}  // namespace hwpatch
