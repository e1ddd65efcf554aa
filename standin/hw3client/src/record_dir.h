// The directory the stand-in records into. Every record file is either
// appended one whole line per write(2) or replaced by rename(2) of a complete
// temporary file, so a SIGKILL at any moment leaves no half-written record.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace standin {

class RecordDir {
public:
    // Creates the directory (and missing parents) when needed; check ok().
    explicit RecordDir(std::string path);
    ~RecordDir();
    RecordDir(const RecordDir&) = delete;
    RecordDir& operator=(const RecordDir&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

    // Appends the JSON value as one line.
    bool AppendJsonLine(const std::string& name, const nlohmann::json& value);
    // Appends raw bytes in one write; returns the offset they start at, or -1.
    long long AppendBytes(const std::string& name, std::string_view bytes);
    // Replaces the file by a complete new one.
    bool WriteAtomic(const std::string& name, std::string_view content);
    bool WriteJsonAtomic(const std::string& name, const nlohmann::json& value);

private:
    int AppendFd(const std::string& name);  // caller holds mu_

    std::string path_;
    bool ok_ = false;
    std::mutex mu_;
    std::map<std::string, int> append_fds_;
    unsigned long temp_counter_ = 0;
};

// Writes all of the bytes to fd, retrying short writes. False on error.
bool WriteAll(int fd, std::string_view bytes);

// Creates the directory and its missing parents with mode 0755.
bool MakeDirs(const std::string& path);

}  // namespace standin
