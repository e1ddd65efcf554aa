// Builders of the file server's formats for test fixtures that the updater's own pieces make:
// plain packed files. (Ensemble patches and executable packed files come from hwpatch-tool.)
#pragma once

#include <QByteArray>

namespace testsupport {

// A packed file with directive 1 (plain). Empty on failure.
QByteArray makePlainPacked(const QByteArray& data);

}  // namespace testsupport
