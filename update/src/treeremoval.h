// Removal of a directory tree that follows no link and crosses no mount, even when someone
// changes the tree while it is removed. Only the starting path is looked up by name; every level
// below it is opened relative to its parent's descriptor with O_NOFOLLOW | O_DIRECTORY, and its
// entries are removed relative to its own descriptor. So:
// - a link (to a file or a directory) is removed as a name and never entered;
// - a directory that is swapped for a link after it was listed fails to open and is left;
// - a directory renamed away after it was opened is emptied where it now is, and its old name,
//   if it is a link by then, is left;
// - a directory on another mount than the starting point (another file system by st_dev, or a
//   bind mount of a directory of the same one by its mount id and mount-root flag) is not
//   entered and stays, and a starting point that is itself a mount point is left whole.
// Nothing outside the tree is touched. Failures are not reported one by one: the functions
// return false when anything stayed.
//
// The walk is iterative, so the depth of a tree costs no call stack: it holds one descriptor
// per level of depth on a stack of its own, at most the process's descriptor limit
// (RLIMIT_NOFILE) less 64. The descriptors the process already holds are not counted, so this
// reserves none for certain: when they leave fewer free, the walk runs out of descriptors
// (EMFILE, ENFILE) before that depth. Reaching the depth or running out stops the removal where
// it is, and it returns false. No shared state; safe on any thread.
#pragma once

#include <QString>
#include <functional>

namespace treeremoval {

// Called with the path of a subdirectory right before it is opened for descent, so that tests
// can change the tree at that moment. The path is for reporting only; the removal never looks
// it up.
using BeforeDescent = std::function<void(const QString& path)>;

// Removes everything below dir and keeps dir. dir must be a directory, not a link (a link is
// left alone and false returned). True when dir is empty afterwards.
bool removeContents(const QString& dir, const BeforeDescent& beforeDescent = {});

// Removes dir with everything below it; dir's last component must be a directory, not a link.
// True when dir is gone.
bool removeTree(const QString& dir, const BeforeDescent& beforeDescent = {});

}  // namespace treeremoval
