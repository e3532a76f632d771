// The logger's file output: one private log file that rolls over to a single
// "<path>.1" once it would pass its size limit, so a long-running daemon's log
// never fills the disk. Not thread-safe; the logger serializes every call.
#pragma once

#include <cstdint>
#include <string>

namespace velmor {

class LogFile {
public:
    static constexpr std::uint64_t kDefaultMaxBytes = 10ULL * 1024 * 1024;

    explicit LogFile(std::string path, std::uint64_t max_bytes = kDefaultMaxBytes);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens for appending: created 0600, a link is not followed and anything but
    // a regular file is refused; an existing log of ours open to others is
    // narrowed to 0600. False when it cannot be opened.
    bool open();
    bool is_open() const { return fd_ >= 0; }

    // Appends one line (the caller includes the line feed). When the file would
    // pass the limit, it is first renamed to "<path>.1" (replacing the older one)
    // and a fresh file is started; a line longer than the limit still goes into
    // a file of its own.
    void write(const std::string& line);

    const std::string& path() const { return path_; }

private:
    void rotate();

    std::string path_;
    std::uint64_t max_bytes_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace velmor
