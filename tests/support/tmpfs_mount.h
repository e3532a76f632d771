// A small tmpfs mounted where a test runs (root only), and a way to fill it:
// for tests of what happens when the state folder is full or read-only.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmor::testing {

class StateMount {
public:
    StateMount(const std::string& at, const char* options) : at_(at) {
        std::filesystem::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
    }
    ~StateMount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    StateMount(const StateMount&) = delete;
    StateMount& operator=(const StateMount&) = delete;
    bool mounted() const { return mounted_; }
    bool set_read_only(bool ro) {
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | (ro ? MS_RDONLY : 0), "size=1m") == 0;
    }

private:
    std::string at_;
    bool mounted_ = false;
};

// Fills the file system holding `path` to the last byte.
inline void fill(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    std::ofstream tail(path + ".tail", std::ios::binary);
    while (tail.put('x')) tail.flush();
}

}  // namespace velmor::testing
