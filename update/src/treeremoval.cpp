#include "treeremoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filedescriptor.h"

namespace treeremoval {
namespace {

// The walk holds at most the descriptor limit less this many levels. Descriptors the process
// already holds are not counted, so this guarantees the rest of the process none.
const rlim_t kReservedDescriptors = 64;

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// Opens the directory `name` relative to the descriptor `parent` (AT_FDCWD: relative to the
// working directory), never through a link; -1 on failure, with errno set.
FileDescriptor openDirectory(int parent, const char* name) {
    return FileDescriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Where a directory lives: its file system and, where the kernel tells it, its mount.
struct Place {
    dev_t device = 0;
    bool hasMountId = false;
    std::uint64_t mountId = 0;
    bool mountRoot = false;
};

bool locate(int fd, Place* place) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MNT_ID, &st) != 0)
        return false;
    place->device = makedev(st.stx_dev_major, st.stx_dev_minor);
    place->hasMountId = (st.stx_mask & STATX_MNT_ID) != 0;
    place->mountId = st.stx_mnt_id;
    place->mountRoot = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                       (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return true;
}

// True when the directory at `fd` lies on the same mount as `parent` and is not the root of a
// mount of its own; *place is where it was found. st_dev alone misses a bind mount of a
// directory of the same file system; the mount id and the mount-root flag catch it (kernels
// before 5.8 give neither).
bool onSameMount(int fd, const Place& parent, Place* place) {
    if (!locate(fd, place) || place->mountRoot || place->device != parent.device) return false;
    return !place->hasMountId || !parent.hasMountId || place->mountId == parent.mountId;
}

struct Entry {
    std::string name;
    bool directory;
};

// All entries but "." and "..", read before anything is removed: readdir need not report a
// directory's entries reliably while they change. The listing goes through a duplicate of fd,
// so that no directory stream (and its buffer) stays open per level. False when the listing
// broke off, with errno set.
bool readEntries(int fd, std::vector<Entry>* entries) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    const DirectoryStream dir(::fdopendir(copy));
    if (!dir) {
        const int error = errno;
        ::close(copy);
        errno = error;
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) return errno == 0;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            directory = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries->push_back({name, directory});
    }
}

// How many directory levels the walk may hold open at once.
std::size_t levelBudget() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
    return limit.rlim_cur > kReservedDescriptors
               ? static_cast<std::size_t>(limit.rlim_cur - kReservedDescriptors)
               : 1;
}

// One open directory of the walk.
struct Level {
    FileDescriptor fd;
    std::string name;  // in the level above; empty for the starting point
    QString path;      // for the hook only; empty without one
    std::vector<Entry> entries;
    std::size_t next = 0;
    bool complete = true;  // nothing of it stayed so far
};

// Removes everything below the open directory `start` on `mount`, whose path (for the hook
// only) is path. Depth-first on an explicit stack: a directory is removed from its parent once
// its level is done and nothing stayed in it.
bool removeBelow(FileDescriptor start, const Place& mount, const QString& path,
                 const BeforeDescent& beforeDescent) {
    const std::size_t budget = levelBudget();
    std::vector<Level> stack;
    stack.push_back(Level{std::move(start), std::string(), path, {}, 0, true});
    if (!readEntries(stack.back().fd.get(), &stack.back().entries)) {
        if (outOfDescriptors(errno)) return false;
        stack.back().complete = false;
    }
    for (;;) {
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            if (stack.size() == 1) return level.complete;
            const bool emptied = level.complete;
            const std::string name = std::move(level.name);
            stack.pop_back();  // closes it
            Level& parent = stack.back();
            // A name swapped for a link meanwhile fails with ENOTDIR and stays.
            if (!emptied || ::unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) != 0)
                parent.complete = false;
            continue;
        }
        const Entry& entry = level.entries[level.next++];
        const char* name = entry.name.c_str();
        if (!entry.directory) {
            // A file, a link of any kind or another node goes as a name. One that became a
            // directory since the listing fails with EISDIR and stays.
            if (::unlinkat(level.fd.get(), name, 0) != 0 && errno != ENOENT) level.complete = false;
            continue;
        }
        QString childPath;
        if (beforeDescent) {
            childPath = level.path + QLatin1Char('/') + QFile::decodeName(name);
            beforeDescent(childPath);
        }
        if (stack.size() >= budget) return false;  // deeper than the descriptors allow: stop
        FileDescriptor child = openDirectory(level.fd.get(), name);
        if (child.get() < 0) {
            if (outOfDescriptors(errno)) return false;
            if (errno != ENOENT) level.complete = false;  // ELOOP, ENOTDIR: no longer a directory
            continue;
        }
        Place place;
        if (!onSameMount(child.get(), mount, &place)) {
            level.complete = false;  // a mount point: left with whatever is mounted there
            continue;
        }
        Level below{std::move(child), entry.name, childPath, {}, 0, true};
        if (!readEntries(below.fd.get(), &below.entries)) {
            if (outOfDescriptors(errno)) return false;
            below.complete = false;
        }
        stack.push_back(std::move(below));  // `level` and `entry` are not used past this
    }
}

// True when the open starting point `start` lies on the same mount as the open directory
// `parent` above it, so is no mount point; *mount is where it lies.
bool startHere(int parent, int start, Place* mount) {
    Place above;
    return locate(parent, &above) && onSameMount(start, above, mount);
}

// Opens the starting point `name` below the open directory `parent` and checks that it is no
// mount point; -1 when it cannot be opened or is one.
FileDescriptor openStart(int parent, const char* name, Place* mount) {
    FileDescriptor start = openDirectory(parent, name);
    if (start.get() < 0 || !startHere(parent, start.get(), mount)) return FileDescriptor();
    return start;
}

}  // namespace

bool removeContents(const QString& dir, const BeforeDescent& beforeDescent) {
    FileDescriptor start = openDirectory(AT_FDCWD, QFile::encodeName(dir).constData());
    if (start.get() < 0) return false;
    // ".." of a mount's root leads to the directory it is mounted on, so this holds only for
    // a directory that is no mount point.
    const FileDescriptor parent = openDirectory(start.get(), "..");
    Place mount;
    if (parent.get() < 0 || !startHere(parent.get(), start.get(), &mount)) return false;
    return removeBelow(std::move(start), mount, dir, beforeDescent);
}

bool removeTree(const QString& dir, const BeforeDescent& beforeDescent) {
    const QFileInfo info(QDir::cleanPath(dir));
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty() || name == "." || name == "..") return false;
    // The parent may be reached through links (a temporary path such as /tmp may be one).
    const FileDescriptor parent(
        ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return false;
    Place mount;
    FileDescriptor start = openStart(parent.get(), name.constData(), &mount);
    if (start.get() < 0) return false;
    const bool emptied = removeBelow(std::move(start), mount, info.filePath(), beforeDescent);
    return emptied && ::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) == 0;
}

}  // namespace treeremoval
