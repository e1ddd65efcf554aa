// Names from the product description become paths below the install and temporary
// directories; these checks keep them there.
#pragma once

#include <QString>

namespace pathguard {

// A non-empty relative path without "." or ".." components and without a leading "/".
bool isSafeRelativePath(const QString& name);

// True when path, cleaned, lies strictly below dir, cleaned (no symbolic links resolved).
bool isInside(const QString& dir, const QString& path);

}  // namespace pathguard
