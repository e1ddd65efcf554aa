/*
 * Writes records in two ways: appends go through descriptors that are opened once per name and
 * kept until destruction, and replacements go through a temporary file and a rename. The mutex
 * guards the descriptor map, the append itself and the temporary-name counter, while the content
 * of a replacement is written outside it.
 */
#include "record_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace standin {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // Interrupted before a byte was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The search starts at index 1 to skip a leading slash: "/a/b" creates "/a", then "/a/b".
bool MakeDirs(const std::string& path) {
    if (path.empty()) return false;
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    // EEXIST is also what mkdir reports for a plain file, so the final path is checked to be a
    // directory.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

RecordDir::RecordDir(std::string path) : path_(std::move(path)) {
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    ok_ = MakeDirs(path_);
}

RecordDir::~RecordDir() {
    for (auto& [name, fd] : append_fds_) ::close(fd);
}

// A failed open is not cached; the next append to that name tries again.
int RecordDir::AppendFd(const std::string& name) {
    auto it = append_fds_.find(name);
    if (it != append_fds_.end()) return it->second;
    const std::string file = path_ + "/" + name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) append_fds_.emplace(name, fd);
    return fd;
}

bool RecordDir::AppendJsonLine(const std::string& name, const nlohmann::json& value) {
    // Invalid UTF-8 cannot reach here as text (bodies are Base64 then), but
    // replace rather than throw if it ever does.
    std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    const int fd = AppendFd(name);
    return fd >= 0 && WriteAll(fd, line);
}

long long RecordDir::AppendBytes(const std::string& name, std::string_view bytes) {
    std::lock_guard lock(mu_);
    const int fd = AppendFd(name);
    if (fd < 0) return -1;
    // O_APPEND already sends the write to the end; the seek just learns where that is. The lock
    // stops another append through this object from moving the end in between.
    const off_t offset = ::lseek(fd, 0, SEEK_END);
    if (offset < 0 || !WriteAll(fd, bytes)) return -1;
    return static_cast<long long>(offset);
}

bool RecordDir::WriteAtomic(const std::string& name, std::string_view content) {
    std::string temp;
    {
        std::lock_guard lock(mu_);
        // The temporary file sits in the target directory because rename cannot cross filesystems.
        // Process id and counter keep concurrent writers apart.
        temp = path_ + "/." + name + ".tmp." + std::to_string(::getpid()) + "." +
               std::to_string(++temp_counter_);
    }
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, content);
    ::close(fd);
    // Until the rename succeeds the old file is untouched; a failure removes the temporary one.
    if (!written || ::rename(temp.c_str(), (path_ + "/" + name).c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool RecordDir::WriteJsonAtomic(const std::string& name, const nlohmann::json& value) {
    std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');
    return WriteAtomic(name, text);
}

}  // namespace standin
