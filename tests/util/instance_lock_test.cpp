// Instance lock and web-port reclaim against real processes: holders are forked
// children that take the lock (or a listening socket) and then exec a program.
// A program copied under the name "velmord" stands for a daemon of ours.

#include "util/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmor::daemon_util::InstanceLock;
using velmor::daemon_util::is_velmord_pid;
using velmor::daemon_util::reclaim_web_port;
using velmor::testing::read_file;
using velmor::testing::TempDir;

namespace {

// A forked child that holds a lock and/or a listener, then runs a program.
class Holder {
public:
    // lock_path empty: no lock. listen_fd >= 0: kept open across the exec.
    Holder(const std::string& lock_path, const std::string& content, const std::vector<std::string>& argv,
           int listen_fd = -1) {
        // The child writes one byte here once its lock is held. If the child exits first, read
        // sees end of file, because the parent has closed its write end and O_CLOEXEC closes the
        // child's at exec, and pid_ becomes -1.
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (!lock_path.empty()) {
                // The lock is taken in the child on a descriptor without close-on-exec, so the
                // exec'd program inherits it and keeps holding the lock; exit 126 marks a failure
                // before exec, 127 a failed execv.
                int f = open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
                if (f < 0 || flock(f, LOCK_EX) != 0) _exit(126);
                // Truncating and then writing leaves the file holding exactly the given content,
                // written while the lock is held.
                if (ftruncate(f, 0) != 0 || write(f, content.data(), content.size()) < 0) _exit(126);
            }
            (void)listen_fd;
            // execv needs a null-terminated char* array; the strings stay owned by argv, which
            // outlives the call.
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            char one = 1;
            // The parent is released only after the lock is held and just before execv.
            if (write(ready[1], &one, 1) != 1) _exit(126);
            execv(args[0], args.data());
            _exit(127);
        }
        close(ready[1]);
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) pid_ = -1;
        close(ready[0]);
        // Let the exec finish so /proc shows the program's executable.
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).filename() ==
                fs::path(argv[0]).filename())
                break;
            // Up to 200 passes of 10 ms, about two seconds. Until the exec ends, /proc/<pid>/exe
            // still names this test binary, so the loop waits for the program's own file name.
            usleep(10000);
        }
    }
    // SIGKILL then waitpid, so no child or zombie outlives the test; skipped once running() has
    // reaped the child and set pid_ to -1.
    ~Holder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Whether the child is still running (reaps it when it has ended).
    bool running() {
        // waitpid with WNOHANG returns 0 while the child runs. When it returns the pid, the child
        // is reaped and pid_ cleared so the destructor skips it; any other result still counts as
        // running.
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Waits for the child to end (after a signal the lock code sent).
    bool ended() {
        // Up to 500 checks 10 ms apart, about five seconds, for the child to end.
        for (int i = 0; i < 500; ++i) {
            if (!running()) return true;
            usleep(10000);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

// A copy of the program under the exact name velmord, with owner read, write and execute, is what
// is_velmord_pid accepts below; overwrite_existing allows reuse within one folder.
std::string copy_as_velmord(const TempDir& dir, const std::string& program) {
    const std::string target = dir.file("velmord");
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all);
    return target;
}

// A shell that ignores SIGTERM and never forks (so no child holds the lock).
std::vector<std::string> term_ignoring(const std::string& sh) {
    return {sh, "-c", "trap '' TERM; while :; do :; done"};
}

// A SIGTERM sent before the shell has run its trap would end it: wait, bounded,
// until the kernel shows the signal ignored. Other programs return at once.
void wait_until_term_ignored(pid_t pid, const std::vector<std::string>& argv) {
    // Only the exact term_ignoring argv for that same shell needs the wait.
    if (argv != term_ignoring(argv.front())) return;
    for (int i = 0; i < 500; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // SigIgn is a hex mask in which bit n-1 stands for signal n, so shifting by SIGTERM -
            // 1 tests whether SIGTERM is now ignored.
            if (line.rfind("SigIgn:", 0) == 0 && ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1ULL))
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int listener_on_free_port(std::uint16_t& port) {
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 4) != 0) return -1;
    socklen_t len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return s;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // lstat reports a link's own mode, not its target's; only permission and special bits are
    // kept.
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

// acquire must create the missing state folder with 0700 and the lock file with 0600, holding this
// process's pid and a newline.
TEST(InstanceLock, FreshPathHeldThenReleased) {
    TempDir dir;
    const std::string path = dir.file("state/velmord.lock");
    InstanceLock lock;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(lock.acquire(path, true));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Acquired instance lock: " + path), std::string::npos);
    EXPECT_EQ(mode_of(dir.file("state")), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    EXPECT_EQ(lock.pid, getpid());

    // Held: a second acquire changes nothing, and another open description cannot lock it.
    ASSERT_TRUE(lock.acquire(path, true));
    // flock locks belong to an open file description, so a fresh open, even in this process,
    // cannot take the held lock.
    int other = open(path.c_str(), O_RDWR);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);

    // release removes the file and clears fd, pid and path; the second release must do nothing.
    lock.release();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(lock.fd, -1);
    EXPECT_EQ(lock.pid, 0);
    EXPECT_TRUE(lock.path.empty());
    lock.release();
}

// Each file is left at 0644 with no one holding its lock, whether it is empty, garbage, 0, pid 1,
// this process or a huge number; acquire must succeed, write its own pid and narrow the mode to
// 0600.
TEST(InstanceLock, StaleFilesAreTakenOverAndNarrowed) {
    // Left by a crashed daemon: nobody holds the lock, whatever the file says.
    for (const std::string& content : std::vector<std::string>{"", "garbage", "0\n", "1\n", std::to_string(getpid()) + "\n", "99999999\n"}) {
        TempDir dir;
        const std::string path = dir.write("velmord.lock", content);
        chmod(path.c_str(), 0644);
        InstanceLock lock;
        ASSERT_TRUE(lock.acquire(path, true)) << content;
        EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
        EXPECT_EQ(mode_of(path), 0600u);
    }
}

TEST(InstanceLock, LinkOrFolderAtThePathIsRefused) {
    TempDir dir;
    const std::string target = dir.write("elsewhere", "keep");
    const std::string link = dir.file("link.lock");
    fs::create_symlink(target, link);
    const std::string folder = dir.file("folder.lock");
    fs::create_directory(folder);
    for (const std::string& path : {link, folder}) {
        InstanceLock lock;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(lock.acquire(path, true)) << path;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Cannot open lock file: "), std::string::npos);
        EXPECT_NE(out.find("Could not acquire lock after stale cleanup: " + path), std::string::npos);
        EXPECT_EQ(lock.fd, -1);
    }
    EXPECT_EQ(read_file(target), "keep");
}

TEST(InstanceLock, HolderNotOursToStopIsNeverSignalled) {
    TempDir dir;
    const std::string path = dir.file("velmord.lock");
    struct Case {
        std::string content;  // what the holder wrote; "" = its own pid
        std::vector<std::string> argv;
        bool replace;
    };
    const std::string sleeper = copy_as_velmord(dir, "/bin/sleep");
    // A child holds the lock in each case, and the file is rewritten with that case's content.
    // acquire must fail, print no Replacing line and leave the holder running.
    const Case cases[] = {
        {"", {"/bin/sleep", "30"}, true},                 // not named velmord
        {"garbage", {"/bin/sleep", "30"}, true},          // holder unknown
        {"1\n", {"/bin/sleep", "30"}, true},              // names a process not ours
        {"", {sleeper, "30"}, false},                     // ours, but replacing was not asked
    };
    for (const auto& c : cases) {
        Holder holder(path, "", c.argv);
        ASSERT_GT(holder.pid(), 0);
        // An empty case content becomes the holder's own pid, known only after fork.
        const std::string content = c.content.empty() ? std::to_string(holder.pid()) + "\n" : c.content;
        {
            // flock does not stop plain writes, so the file is rewritten under the holder's lock;
            // with no O_CREAT it opens only the file the holder created.
            int f = open(path.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_EQ(write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            close(f);
        }
        InstanceLock lock;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(lock.acquire(path, c.replace)) << content;
        const std::string out = testing::internal::GetCapturedStdout();
        // The already-running line with the pid is checked only when the file names the holder
        // itself.
        if (c.content.empty()) {
            EXPECT_NE(out.find("Another velmord is already running (pid " + std::to_string(holder.pid()) +
                               "). Lock: " + path),
                      std::string::npos)
                << out;
        }
        EXPECT_EQ(out.find("Replacing"), std::string::npos);
        // A 50 ms pause gives any signal sent time to act before the holder is checked.
        usleep(50000);
        EXPECT_TRUE(holder.running()) << content;
    }
}

TEST(InstanceLock, ReplacesARunningDaemonOfOurs) {
    TempDir dir;
    const std::string path = dir.file("velmord.lock");
    struct Case {
        std::vector<std::string> argv;
    };
    const std::string sleeper = copy_as_velmord(dir, "/bin/sleep");
    TempDir dir2;
    const std::string shell = copy_as_velmord(dir2, "/bin/sh");
    // One that ends on SIGTERM, one that must be killed after the wait.
    for (const auto& argv : {std::vector<std::string>{sleeper, "30"}, term_ignoring(shell)}) {
        Holder holder(path, "", argv);
        ASSERT_GT(holder.pid(), 0);
        wait_until_term_ignored(holder.pid(), argv);
        {
            const std::string content = std::to_string(holder.pid()) + "\n";
            int f = open(path.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_EQ(write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            close(f);
        }
        ASSERT_TRUE(is_velmord_pid(holder.pid()));
        // The lock is given 300 ms. In the shell case SIGTERM is ignored, so the holder's end in
        // ended() shows acquire went beyond SIGTERM before taking the lock.
        InstanceLock lock(std::chrono::milliseconds(300));
        testing::internal::CaptureStdout();
        ASSERT_TRUE(lock.acquire(path, true));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Replacing running velmord (pid " + std::to_string(holder.pid()) + ")"), std::string::npos);
        EXPECT_TRUE(holder.ended());
        // After replacing, the file holds this process's pid.
        EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    }
}

// Zero, a negative pid, this process and pid 1 are refused, and so is a copy named velmord-helper,
// so only the exact name counts.
TEST(IsVelmordPid, OnlyOtherProcessesOfOursNamedExactlyVelmord) {
    TempDir dir;
    EXPECT_FALSE(is_velmord_pid(0));
    EXPECT_FALSE(is_velmord_pid(-5));
    EXPECT_FALSE(is_velmord_pid(getpid()));
    EXPECT_FALSE(is_velmord_pid(1));
    const std::string near = dir.file("velmord-helper");
    fs::copy_file("/bin/sleep", near);
    fs::permissions(near, fs::perms::owner_all);
    Holder near_name("", "", {near, "30"});
    EXPECT_FALSE(is_velmord_pid(near_name.pid()));
    Holder exact("", "", {copy_as_velmord(dir, "/bin/sleep"), "30"});
    EXPECT_TRUE(is_velmord_pid(exact.pid()));
}

TEST(ReclaimWebPort, FreePortAndForeignListener) {
    std::uint16_t port = 0;
    int s = listener_on_free_port(port);
    ASSERT_GE(s, 0);
    // Our own listener (this test, not a velmord) keeps the port: false, no lines.
    testing::internal::CaptureStdout();
    // This test itself listens on the port and is no velmord, so reclaim returns false. Once the
    // socket is closed the port is free and reclaim returns true, and neither call prints
    // anything.
    EXPECT_FALSE(reclaim_web_port("127.0.0.1", port, 200));
    close(s);
    EXPECT_TRUE(reclaim_web_port("127.0.0.1", port, 200));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ReclaimWebPort, StopsStaleDaemonsOfOurs) {
    TempDir dir, dir2;
    const std::string sleeper = copy_as_velmord(dir, "/bin/sleep");
    const std::string shell = copy_as_velmord(dir2, "/bin/sh");
    struct Case {
        std::vector<std::string> argv;
        bool force_killed;
    };
    // The holder inherits the listener across fork and exec, and the parent then closes its copy,
    // so the port stays busy only through the child. The sleeper should end on SIGTERM; the shell
    // ignoring it must reach the force-kill line.
    for (const auto& c : {Case{{sleeper, "30"}, false}, Case{term_ignoring(shell), true}}) {
        std::uint16_t port = 0;
        int s = listener_on_free_port(port);
        ASSERT_GE(s, 0);
        Holder holder("", "", c.argv, s);
        close(s);  // only the child holds the listener now
        wait_until_term_ignored(holder.pid(), c.argv);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(reclaim_web_port("127.0.0.1", port, 2000));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Stopping stale velmord on port (pid " + std::to_string(holder.pid()) + ")"),
                  std::string::npos);
        // The Force killing line must appear exactly when the holder ignores SIGTERM.
        EXPECT_EQ(out.find("Force killing velmord pid ") != std::string::npos, c.force_killed) << out;
        EXPECT_TRUE(holder.ended());
    }
}
