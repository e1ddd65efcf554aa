// Builders of the file server's formats for test fixtures: zero-element ensemble patches,
// plain packed files, and signatures made by the updater's own signing side.
#pragma once

#include <QByteArray>

namespace testsupport {

// An ensemble patch without executable elements whose final byte diff turns oldData into
// newData. Empty on failure.
QByteArray makeZeroElementEnsemble(const QByteArray& oldData, const QByteArray& newData);

// A packed file with directive 1 (plain). Empty on failure.
QByteArray makePlainPacked(const QByteArray& data);

}  // namespace testsupport
