// Removal of an update session directory that a kill at any moment cannot leak. The session is
// recognised by its update.ini, which the removal may take among its first entries; so the
// directory is first renamed, in place, to a marked name (<name>.removing.<random>, which no one
// can take in advance), and only then removed through treeremoval. A kill part way leaves the
// directory under the marked name, which the abandoned-session sweep recognises by that name
// (AbandonedSessions). No shared state; safe on any thread.
#pragma once

#include <QString>

#include "treeremoval.h"

namespace sessionremoval {

// The name of a session directory as a regular expression, not anchored.
constexpr char kSessionNamePattern[] = "hollerwire_temp_[0-9]+";

// True when name (a file name, no directory part) is one that remove gives a directory
// (<name>.removing.<six random letters and digits>), or that an earlier updater gave one
// (<name>.removing, <name>.removing.<k>, k decimal); no other word after ".removing".
bool isMarkedName(const QString& name);

// Removes the session directory dir with everything below it, as treeremoval::removeTree
// does; a directory already under a marked name, or one that cannot be renamed (a mount
// point, for one), is removed where it is. True when it is gone.
bool remove(const QString& dir, const treeremoval::BeforeDescent& beforeDescent = {});

}  // namespace sessionremoval
