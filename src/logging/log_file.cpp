#include "logging/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "util/file_io.h"

namespace velmor {

LogFile::LogFile(std::string path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool LogFile::open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // O_NONBLOCK: a FIFO planted at the path must not hold the daemon; the
    // descriptor is kept only for a regular file, where the flag changes nothing.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    0600);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Logs from before the file was created private, or created under a wide umask.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void LogFile::rotate() {
    const std::string older = path_ + ".1";
    // Without the rename the log keeps growing here; the next line tries again.
    if (::rename(path_.c_str(), older.c_str()) != 0) return;
    open();
}

void LogFile::write(const std::string& line) {
    if (fd_ < 0) return;
    if (size_ > 0 && size_ + line.size() > max_bytes_) {
        rotate();
        if (fd_ < 0) return;
    }
    if (util::write_all(fd_, line.data(), line.size())) size_ += line.size();
}

}  // namespace velmor
