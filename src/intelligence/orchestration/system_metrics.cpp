// System metrics from /proc (stat, meminfo, uptime and the process folders) and
// the X11 window list. Files are read whole into a stack buffer and parsed with
// locale-free number conversion; nothing here keeps state between readings but
// the shared display connection.

#include "intelligence/orchestration/system_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/proc_dir.h"
#include "platform/proc_fields.h"
#include "platform/x11_windows.h"
#include "util/fixed_number.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

namespace {

constexpr double kKibPerGib = 1024.0 * 1024.0;
constexpr double kBytesPerMib = 1024.0 * 1024.0;

// Reads at most cap bytes of a file; the text read, empty when unreadable.
std::string_view read_small(const std::string& path, char* buf, std::size_t cap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::size_t used = 0;
    while (used < cap) {
        const ssize_t n = ::read(fd, buf + used, cap - used);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {buf, used};
}

std::string_view line_starting(std::string_view text, std::string_view prefix) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.starts_with(prefix)) return line;
        at = end + 1;
    }
    return {};
}

// CPU use since boot from the aggregate "cpu" line: its first four counters
// are user, nice, system and idle (in clock ticks). The cpu line comes first
// in /proc/stat, so the head of the file is enough even on many-core machines.
double read_cpu_percent(const std::string& root) {
    char buf[4096];
    std::string_view line = line_starting(read_small(root + "/stat", buf, sizeof buf), "cpu ");
    if (line.empty()) return 0.0;
    std::size_t pos = 4;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0;
    if (!platform::to_number(platform::next_token(line, pos), user) ||
        !platform::to_number(platform::next_token(line, pos), nice) ||
        !platform::to_number(platform::next_token(line, pos), system) ||
        !platform::to_number(platform::next_token(line, pos), idle)) {
        return 0.0;
    }
    const double busy = static_cast<double>(user) + static_cast<double>(system);
    const double total = busy + static_cast<double>(idle) + static_cast<double>(nice);
    return total > 0.0 ? busy / total * 100.0 : 0.0;
}

bool meminfo_kib(std::string_view text, std::string_view key, unsigned long long& out) {
    std::string_view line = line_starting(text, key);
    if (line.empty()) return false;
    std::size_t pos = key.size();
    return platform::to_number(platform::next_token(line, pos), out);
}

void read_memory(const std::string& root, SystemMetrics& out) {
    char buf[8192];
    const std::string_view text = read_small(root + "/meminfo", buf, sizeof buf);
    unsigned long long total_kib = 0, available_kib = 0;
    if (!meminfo_kib(text, "MemTotal:", total_kib)) return;
    out.memory_total_gb = static_cast<double>(total_kib) / kKibPerGib;
    // Without MemAvailable (kernels before 3.14) "used" cannot be told apart
    // from cache; it stays 0 rather than claiming everything is in use.
    if (meminfo_kib(text, "MemAvailable:", available_kib) && available_kib <= total_kib)
        out.memory_used_gb = static_cast<double>(total_kib - available_kib) / kKibPerGib;
}

std::int64_t read_uptime(const std::string& root) {
    char buf[128];
    const std::string_view text = read_small(root + "/uptime", buf, sizeof buf);
    std::size_t pos = 0;
    std::string_view token = platform::next_token(text, pos);
    double seconds = 0.0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), seconds);
    if (token.empty() || ec != std::errc{} || end != token.data() + token.size() || !std::isfinite(seconds) ||
        seconds < 0.0 || seconds > 1e15) {
        return 0;
    }
    return static_cast<std::int64_t>(seconds);
}

std::uint64_t page_size() {
    static const std::uint64_t size = [] {
        const long v = ::sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<std::uint64_t>(v) : 4096u;
    }();
    return size;
}

// The busiest of the first kMaxCandidates qualifying processes, newest first
// in the process list. Each process's files are read through its open folder,
// so a pid reused mid-reading answers nothing rather than mixing two processes.
std::vector<SystemMetrics::ProcessInfo> read_top_processes(const std::string& root) {
    std::vector<SystemMetrics::ProcessInfo> held;
    const double ticks = static_cast<double>(platform::clock_ticks_per_second());
    for (const platform::ProcEntry& entry : platform::scan_processes(root, SystemMetricsCollector::kMaxListedProcesses)) {
        if (held.size() >= SystemMetricsCollector::kMaxCandidates) break;
        if (entry.pid <= 0) continue;
        auto dir = platform::ProcDir::open(root, entry.pid);
        if (!dir) continue;
        char comm[64];
        const ssize_t comm_len = dir->read_file("comm", comm, sizeof comm);
        if (comm_len <= 0) continue;
        std::string name(comm, static_cast<std::size_t>(comm_len));
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (name.empty()) continue;
        const auto stat = dir->stat();
        if (!stat) continue;
        char statm[256];
        const ssize_t statm_len = dir->read_file("statm", statm, sizeof statm);
        if (statm_len <= 0) continue;
        std::string_view statm_text(statm, static_cast<std::size_t>(statm_len));
        std::size_t pos = 0;
        std::uint64_t size_pages = 0, resident_pages = 0;
        if (!platform::to_number(platform::next_token(statm_text, pos), size_pages) ||
            !platform::to_number(platform::next_token(statm_text, pos), resident_pages)) {
            continue;
        }
        const double cpu_seconds =
            (static_cast<double>(stat->user_ticks) + static_cast<double>(stat->system_ticks)) / ticks;
        const double memory_mb = static_cast<double>(resident_pages) * static_cast<double>(page_size()) / kBytesPerMib;
        if (cpu_seconds < SystemMetricsCollector::kMinCpuSeconds && memory_mb < SystemMetricsCollector::kMinMemoryMb)
            continue;
        held.push_back({std::move(name), static_cast<std::int32_t>(entry.pid), cpu_seconds, memory_mb});
    }
    std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.cpu_percent > b.cpu_percent; });
    if (held.size() > SystemMetricsCollector::kMaxTopProcesses) held.resize(SystemMetricsCollector::kMaxTopProcesses);
    return held;
}

// One display connection for the process. A display that did not answer is
// left alone for a while: its bounded wait would otherwise be paid on every
// reading, and the orchestrator reads every cycle.
std::optional<platform::X11Snapshot> read_display() {
    static std::mutex mutex;
    static platform::X11WindowReader reader;
    static std::chrono::steady_clock::time_point retry_after{};
    constexpr auto kRetryDelay = std::chrono::seconds(30);
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now < retry_after) return std::nullopt;
    auto snapshot = reader.read();
    // Without DISPLAY the reader answers at once; only a failed attempt at a
    // named display waits.
    if (!snapshot && std::getenv("DISPLAY") != nullptr) retry_after = now + kRetryDelay;
    return snapshot;
}

bool qualifies(const platform::X11Window& w) {
    return w.normal_type && w.wm_class && !w.wm_class->empty() &&
           w.wm_class->size() <= SystemMetricsCollector::kMaxAppNameBytes;
}

std::int32_t window_pid(const platform::X11Window& w) {
    if (!w.pid || *w.pid <= 0 || *w.pid > 0x7fffffff) return 0;
    return static_cast<std::int32_t>(*w.pid);
}

// Non-finite figures are written 0.0: JSON has no spelling for them.
std::string one_decimal(double value) { return util::fixed_number(std::isfinite(value) ? value : 0.0, 1); }

}  // namespace

SystemMetricsCollector::SystemMetricsCollector(std::string proc_root, WindowSource windows)
    : proc_root_(std::move(proc_root)), windows_(windows ? std::move(windows) : WindowSource(&read_display)) {}

bool SystemMetricsCollector::frontmost_of(const platform::X11Snapshot& snapshot, std::string& app, std::int32_t& pid) {
    // The stacking list runs front to back like the window list of the
    // original platform; the active window stands in when it is empty.
    for (const platform::X11Window& w : snapshot.stacking) {
        if (!qualifies(w)) continue;
        app = *w.wm_class;
        pid = window_pid(w);
        return true;
    }
    if (snapshot.active && qualifies(*snapshot.active)) {
        app = *snapshot.active->wm_class;
        pid = window_pid(*snapshot.active);
        return true;
    }
    return false;
}

SystemMetrics SystemMetricsCollector::collect() const {
    SystemMetrics metrics;
    try {
        metrics.cpu_percent = read_cpu_percent(proc_root_);
        read_memory(proc_root_, metrics);
        if (const auto snapshot = windows_()) frontmost_of(*snapshot, metrics.active_app, metrics.active_pid);
        metrics.top_processes = read_top_processes(proc_root_);
        metrics.uptime_seconds = read_uptime(proc_root_);
    } catch (...) {
        // Only allocation can throw here; a reading is never worth a failure.
    }
    return metrics;
}

std::string SystemMetricsCollector::to_json(const SystemMetrics& m) {
    std::string out = "{\"cpu_percent\":" + one_decimal(m.cpu_percent);
    out += ",\"memory_used_gb\":" + one_decimal(m.memory_used_gb);
    out += ",\"memory_total_gb\":" + one_decimal(m.memory_total_gb);
    out += ",\"active_app\":\"" + util::json_escape(m.active_app) + '"';
    out += ",\"active_pid\":" + std::to_string(m.active_pid);
    out += ",\"uptime_seconds\":" + std::to_string(m.uptime_seconds);
    out += ",\"top_processes\":[";
    for (std::size_t i = 0; i < m.top_processes.size(); ++i) {
        const auto& p = m.top_processes[i];
        if (i > 0) out += ',';
        out += "{\"name\":\"" + util::json_escape(p.name) + '"';
        out += ",\"pid\":" + std::to_string(p.pid);
        out += ",\"cpu_percent\":" + one_decimal(p.cpu_percent);
        out += ",\"memory_mb\":" + one_decimal(p.memory_mb) + '}';
    }
    out += "]}";
    return out;
}

}  // namespace velmor::intelligence
