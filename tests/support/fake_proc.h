// A fixture proc tree: per-pid stat, statm, exe and pipe descriptors written
// into a temporary folder, for readers that take their proc root as a parameter.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace velmor::testing {

class FakeProc {
public:
    std::string root() const { return dir_.path().string(); }

    // A stat line with the fields readers use; everything else is zero.
    void set_stat(int pid, const std::string& comm, int ppid, std::uint64_t utime = 0, std::uint64_t stime = 0,
                  std::uint64_t start = 0, std::uint32_t flags = 0x400000) {
        std::string line = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 0 0 0 -1 " +
                           std::to_string(flags) + " 0 0 0 0 " + std::to_string(utime) + " " +
                           std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) +
                           " 1000 100 18446744073709551615\n";
        dir_.write(std::to_string(pid) + "/stat", line);
    }

    void set_statm(int pid, std::uint64_t resident_pages) {
        dir_.write(std::to_string(pid) + "/statm", "1000 " + std::to_string(resident_pages) + " 10 1 0 50 0\n");
    }

    // exe as a link to a path that need not exist.
    void set_exe(int pid, const std::string& target) {
        auto link = dir_.path() / std::to_string(pid) / "exe";
        std::filesystem::create_directories(link.parent_path());
        std::error_code ec;
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(target, link);
    }

    // Descriptor `fd` as a link with the given text and an fdinfo file.
    void set_fd(int pid, int fd, const std::string& link_text, const std::string& fdinfo) {
        auto fd_dir = dir_.path() / std::to_string(pid) / "fd";
        std::filesystem::create_directories(fd_dir);
        auto link = fd_dir / std::to_string(fd);
        std::error_code ec;
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(link_text, link);
        dir_.write(std::to_string(pid) + "/fdinfo/" + std::to_string(fd), fdinfo);
    }

    // A pipe end: read (flags 0) or write (flags 01) end of inode `ino`.
    void set_pipe_fd(int pid, int fd, std::uint64_t ino, bool write_end) {
        set_fd(pid, fd, "pipe:[" + std::to_string(ino) + "]",
               std::string("pos:\t0\nflags:\t") + (write_end ? "01" : "00") + "\nmnt_id:\t15\nino:\t" +
                   std::to_string(ino) + "\n");
    }

    void remove(int pid) { std::filesystem::remove_all(dir_.path() / std::to_string(pid)); }

    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

}  // namespace velmor::testing
