#include "treeremoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace treeremoval {
namespace {

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

// Opens the directory `name` relative to the descriptor `parent` (AT_FDCWD: relative to the
// working directory), never through a link; null on failure, with errno set.
DirectoryStream openDirectory(int parent, const char* name) {
    FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    DirectoryStream stream(::fdopendir(fd.get()));
    if (stream) fd.release();  // the stream closes it now
    return stream;
}

struct Entry {
    std::string name;
    bool directory;
};

// All entries but "." and "..", read before anything is removed: readdir need not report a
// directory's entries reliably while they change. False when the listing broke off.
bool readEntries(DIR* dir, std::vector<Entry>* entries) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) return errno == 0;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            directory =
                ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries->push_back({name, directory});
    }
}

// Removes the entries of the open directory dir, whose path (for the hook only) is path.
bool removeEntries(DIR* dir, const QString& path, const BeforeDescent& beforeDescent) {
    std::vector<Entry> entries;
    bool complete = readEntries(dir, &entries);
    const int fd = ::dirfd(dir);
    for (const Entry& entry : entries) {
        const char* name = entry.name.c_str();
        if (!entry.directory) {
            // A file, a link of any kind or another node goes as a name. One that became a
            // directory since the listing fails with EISDIR and stays.
            if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) complete = false;
            continue;
        }
        QString childPath;
        if (beforeDescent) {
            childPath = path + QLatin1Char('/') + QFile::decodeName(name);
            beforeDescent(childPath);
        }
        DirectoryStream child = openDirectory(fd, name);
        if (!child) {
            if (errno != ENOENT) complete = false;  // ELOOP, ENOTDIR: no longer a directory
            continue;
        }
        const bool emptied = removeEntries(child.get(), childPath, beforeDescent);
        child.reset();
        // A name swapped for a link meanwhile fails with ENOTDIR and stays.
        if (!emptied || ::unlinkat(fd, name, AT_REMOVEDIR) != 0) complete = false;
    }
    return complete;
}

}  // namespace

bool removeContents(const QString& dir, const BeforeDescent& beforeDescent) {
    const DirectoryStream stream = openDirectory(AT_FDCWD, QFile::encodeName(dir).constData());
    return stream && removeEntries(stream.get(), dir, beforeDescent);
}

bool removeTree(const QString& dir, const BeforeDescent& beforeDescent) {
    const QFileInfo info(QDir::cleanPath(dir));
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty() || name == "." || name == "..") return false;
    // The parent may be reached through links (a temporary path such as /tmp may be one).
    const FileDescriptor parent(
        ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return false;
    DirectoryStream stream = openDirectory(parent.get(), name.constData());
    if (!stream) return false;
    const bool emptied = removeEntries(stream.get(), info.filePath(), beforeDescent);
    stream.reset();
    return emptied && ::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) == 0;
}

}  // namespace treeremoval
