// The velmord executable as a child of a benchmark: a private home folder that
// is also its working folder (so its velmor.conf is read from there), output to
// a file, and what /proc says about its CPU time and resident memory.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmor::bench {

namespace fs = std::filesystem;

// A fresh private folder below VELMOR_BENCH_DIR (default: the temporary folder).
inline fs::path make_bench_dir(const std::string& stem) {
    const char* base = std::getenv("VELMOR_BENCH_DIR");
    std::string tmpl = ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / (stem + "_XXXXXX");
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
}

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// A loopback port free at the time of asking, so no run reclaims the machine's
// own web port from another daemon.
inline int free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    ::close(s);
    return ntohs(a.sin_port);
}

// Numeric entries of /proc: the machine's process count.
inline int process_count() {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) n += std::isdigit(static_cast<unsigned char>(e->d_name[0])) ? 1 : 0;
    ::closedir(d);
    return n;
}

// utime + stime in seconds from a stat line (fields 14 and 15).
inline double cpu_seconds_of_stat(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3, so utime (14) is the 12th token here.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double cpu_seconds_of(pid_t pid) { return cpu_seconds_of_stat(slurp("/proc/" + std::to_string(pid) + "/stat")); }

// utime + stime of each thread of a process, in seconds, by thread id.
inline std::map<int, double> thread_cpu_seconds_of(pid_t pid) {
    std::map<int, double> out;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
        const int tid = std::atoi(entry.path().filename().c_str());
        if (tid > 0) out[tid] = cpu_seconds_of_stat(slurp(entry.path() / "stat"));
    }
    return out;
}

// VmRSS in MB (0 when the process is gone).
inline double rss_mb_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

class DaemonProcess {
public:
    // Starts velmord (this build's, or `binary` when comparing with another)
    // with HOME and the working folder at `home`, VELMOR_* of the benchmark's
    // own environment left out.
    DaemonProcess(const fs::path& home, const std::vector<std::string>& args, const std::string& binary = VELMORD_PATH)
        : out_(home / "velmord.out") {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("HOME=", 0) == 0 || entry.rfind("VELMOR_", 0) == 0) continue;
            env_text.push_back(entry);
        }
        env_text.push_back("HOME=" + home.string());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = {binary};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out_path = out_.string();
        const std::string dir = home.string();

        started_at_ = std::chrono::steady_clock::now();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
            ::execve(binary.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~DaemonProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return slurp(out_); }

    // Seconds from the fork to the first appearance of `text` in the output;
    // negative when the process ended or `limit` passed first.
    double seconds_until(const std::string& text, std::chrono::seconds limit,
                         std::chrono::microseconds poll = std::chrono::milliseconds(2)) {
        const auto deadline = started_at_ + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos)
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at_).count();
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return -1;
            }
            std::this_thread::sleep_for(poll);
        }
        return -1;
    }

    // SIGTERM and wait up to `limit`; the exit status, or -1 when it had to be killed.
    int stop(std::chrono::seconds limit = std::chrono::seconds(40)) {
        if (reaped_) return -1;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        return -1;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::chrono::steady_clock::time_point started_at_;
};

}  // namespace velmor::bench
