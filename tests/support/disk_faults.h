// A full or failing disk, for the files under folders a test names: writes or
// syncs of those files fail with ENOSPC or EIO through util's disk seam, until
// the test heals the disk. One DiskFaults at a time per process; a forked
// child inherits it, so a writer stopped in a child sees the same disk.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "util/file_io.h"

namespace velmor::testing {

class DiskFaults {
public:
    DiskFaults() { util::set_disk_fault_hook(&DiskFaults::hook); }
    ~DiskFaults() {
        util::set_disk_fault_hook(nullptr);
        heal();
    }
    DiskFaults(const DiskFaults&) = delete;
    DiskFaults& operator=(const DiskFaults&) = delete;

    struct Fault {
        std::string folder;  // files at or under this path
        int error = ENOSPC;
        bool writes = true;
        bool syncs = false;
    };

    // From now on writes (and, when asked, syncs) of files under `folder` fail.
    void fail(const std::string& folder, int error = ENOSPC, bool writes = true, bool syncs = false) {
        std::lock_guard lock(mutex());
        faults().push_back(Fault{folder, error, writes, syncs});
    }
    void fail_syncs(const std::string& folder, int error = EIO) { fail(folder, error, false, true); }
    // The disk works again.
    void heal() {
        std::lock_guard lock(mutex());
        faults().clear();
    }
    // Operations failed so far.
    static std::uint64_t failures() { return failed().load(); }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Fault>& faults() {
        static std::vector<Fault> f;
        return f;
    }
    static std::atomic<std::uint64_t>& failed() {
        static std::atomic<std::uint64_t> n{0};
        return n;
    }
    static bool under(const std::string& path, const std::string& folder) {
        if (path.compare(0, folder.size(), folder) != 0) return false;
        return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
    }
    static int hook(int fd, util::DiskOp op) {
        std::lock_guard lock(mutex());
        if (faults().empty()) return 0;
        char buf[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return 0;
        const std::string path(buf, static_cast<std::size_t>(n));
        for (const Fault& f : faults()) {
            const bool applies = op == util::DiskOp::WRITE ? f.writes : f.syncs;
            if (applies && under(path, f.folder)) {
                failed().fetch_add(1);
                return f.error;
            }
        }
        return 0;
    }
};

}  // namespace velmor::testing
