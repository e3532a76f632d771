// A file descriptor owned by one scope, and the folder opens that go with it:
// for code that works inside a folder held open (openat, renameat2, unlinkat),
// so that no name it uses is reached through a link put in the folder's place.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace velmor::util {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The folder at `path` (-1, errno set, when it cannot be opened as one).
inline int open_folder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace velmor::util
