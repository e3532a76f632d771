// Per-process naming and CPU/memory sampling over /proc. Two samples 120 ms
// apart give the CPU share; each pid's files are read through one open
// /proc/PID folder, and a changed start time between the samples means the pid
// was reused, so the process is dropped.

#include "collector/proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/proc_dir.h"

namespace velmor::darwin {

namespace {

// Fragments are matched anywhere in the lower-cased name, so "mdworker_shared" or any name
// containing "com.apple." counts as system. The array's declared size must equal the number of
// entries: an unfilled slot would be an empty fragment, which every name contains.
constexpr std::array<std::string_view, 26> kSystem = {
    "windowmanager", "windowserver", "securityagent", "loginwindow", "dock",
    "controlcenter", "notificationcenter", "systemuiserver", "spotlight", "talagent",
    "viewbridgeauxiliary", "universalaccessd", "corelocationagent", "backgroundtaskmanagementagent", "cfprefsd",
    "usernoted", "coreservicesuiagent", "airportd", "wifiagent", "kernel_task",
    "mds", "mdworker", "mdwrite", "distnoted", "com.apple.",
    "screensharingd",
};

// The most pids one scan of the process table hands back.
constexpr std::size_t kMaxPids = 4096;
// kWindowNs must stay equal to kWindow in nanoseconds (120 ms = 1.2e8 ns), because the CPU share
// divides by this constant and not by the time actually slept.
constexpr auto kWindow = std::chrono::milliseconds(120);
constexpr double kWindowNs = 1.2e8;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The kernel appends " (deleted)" to the exe link once the executable was removed or replaced.
// Stripping it keeps the process's name unchanged. The length check leaves a path that is nothing
// but the suffix as it is.
std::optional<std::string> exe_of(const platform::ProcDir& proc) {
    auto path = proc.read_link("exe");
    if (!path) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    if (path->size() > deleted.size() && path->ends_with(deleted)) path->resize(path->size() - deleted.size());
    return path;
}

// The bundle component ending at the first ".app/", or empty.
std::string bundle_name(const std::string& path) {
    // For "/Applications/Foo.app/Contents/MacOS/Foo", ".app/" is found after "Foo", the last '/'
    // before it ends "/Applications", and "Foo" is returned.
    std::size_t app = path.find(".app/");
    if (app == std::string::npos) return {};
    std::size_t slash = path.rfind('/', app);
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, app - start);
}

std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct TaskSample {
    std::uint64_t cpu_ticks = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t resident_bytes = 0;
};

// CPU ticks and start time come from stat, resident pages from statm. Any failed read or parse
// gives nullopt, so the pid is skipped.
std::optional<TaskSample> sample(const platform::ProcDir& proc) {
    auto stat = proc.stat();
    if (!stat) return std::nullopt;
    char buf[256];
    ssize_t n = proc.read_file("statm", buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    // statm: size resident shared text lib data dt, in pages.
    std::string_view text(buf, static_cast<std::size_t>(n));
    // Skips the first statm field (total size) and takes the second (resident pages) up to the
    // next space or newline. An empty field or trailing non-digits rejects the sample.
    std::size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    text.remove_prefix(sp + 1);
    std::size_t end = text.find_first_of(" \n");
    std::string_view resident = text.substr(0, end);
    std::uint64_t pages = 0;
    auto [ptr, ec] = std::from_chars(resident.data(), resident.data() + resident.size(), pages);
    if (ec != std::errc{} || ptr != resident.data() + resident.size() || resident.empty()) return std::nullopt;
    // The page size is asked for once, on the first sample, and reused afterwards.
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return TaskSample{stat->user_ticks + stat->system_ticks, stat->start_ticks, pages * page};
}

std::optional<TaskSample> sample_pid(const std::string& root, int pid) {
    auto proc = platform::ProcDir::open(root, pid);
    if (!proc) return std::nullopt;
    return sample(*proc);
}

double round1(double x) { return std::round(x * 10.0) / 10.0; }

// Example at 100 ticks per second: 6 ticks between samples is 6e7 ns, and 6e7 / 1.2e8 × 100 gives
// 50.0%. Several busy threads can exceed 100, so the result is capped at 999.
ProcStats measured(int pid, std::string name, const TaskSample& first, const TaskSample& second) {
    ProcStats out;
    out.found = true;
    out.pid = pid;
    out.name = std::move(name);
    // Unchanged ticks leave cpu_percent at 0.0.
    if (second.cpu_ticks > first.cpu_ticks) {
        double ns = static_cast<double>(second.cpu_ticks - first.cpu_ticks) * 1e9 /
                    static_cast<double>(platform::clock_ticks_per_second());
        out.cpu_percent = std::min(999.0, round1(ns / kWindowNs * 100.0));
    }
    // Memory comes from the second sample only. For example, 25600 pages of 4096 bytes is
    // 104857600 bytes, which gives 100.0 MiB.
    out.memory_mb = round1(static_cast<double>(second.resident_bytes) / 1048576.0);
    return out;
}

void wait_window(const ProcStatsSource& source) {
    if (source.sleep) {
        source.sleep(kWindow);
    } else {
        std::this_thread::sleep_for(kWindow);
    }
}

// Measures one pid over a window of its own; `found` false unless both samples
// succeed and belong to the same process.
ProcStats measure_one(const ProcStatsSource& source, int pid, std::string name) {
    // A default ProcStats has found false, and that is what every failure returns.
    auto first = sample_pid(source.proc_root, pid);
    if (!first) return {};
    wait_window(source);
    auto second = sample_pid(source.proc_root, pid);
    // A different start time means the pid was reused during the window, so the two samples belong
    // to different processes.
    if (!second || second->start_ticks != first->start_ticks) return {};
    return measured(pid, std::move(name), *first, *second);
}

// The name all_process_stats and the query search give a pid: bundle, else
// base name; empty when the path cannot be read.
std::string listed_name(const platform::ProcDir& proc) {
    auto path = exe_of(proc);
    if (!path) return {};
    std::string bundle = bundle_name(*path);
    return bundle.empty() ? base_name(*path) : bundle;
}

}  // namespace

bool is_system_ui_process(const std::string& name) {
    // An empty name counts as system, so unnamed processes are never reported.
    if (name.empty()) return true;
    std::string l = lower(name);
    for (auto fragment : kSystem) {
        if (l.find(fragment) != std::string::npos) return true;
    }
    // Any name containing "helper" is also system, except a name that also contains the one
    // exempted browser string.
    return l.find("helper") != std::string::npos && l.find("google chrome") == std::string::npos;
}

std::string app_name_for_pid(int pid, const std::string& fallback, const std::string& proc_root) {
    // Non-positive pids return the fallback without touching the process table.
    if (pid <= 0) return fallback;
    auto proc = platform::ProcDir::open(proc_root, pid);
    if (!proc) return fallback;
    auto path = exe_of(*proc);
    if (!path) return fallback;
    std::string bundle = bundle_name(*path);
    if (!bundle.empty()) return bundle;
    std::string base = base_name(*path);
    if (!is_system_ui_process(base)) return base;
    return fallback;
}

ProcStats stats_for_app_name(const std::string& query, const ProcStatsSource& source) {
    std::string_view q(query);
    // For "You are in /Applications/Foo.app", the prefix, the path up to the last '/' and
    // everything from ".app" are removed in turn, leaving "Foo", which is searched as "foo".
    for (std::string_view prefix : {std::string_view("You were in "), std::string_view("You are in ")}) {
        if (q.starts_with(prefix)) q.remove_prefix(prefix.size());
    }
    if (std::size_t slash = q.rfind('/'); slash != std::string_view::npos) q.remove_prefix(slash + 1);
    if (std::size_t app = q.find(".app"); app != std::string_view::npos) q = q.substr(0, app);
    if (q.empty()) return {};
    std::string wanted = lower(q);

    for (const auto& entry : platform::scan_processes(source.proc_root, kMaxPids)) {
        std::string name = app_name_for_pid(entry.pid, "", source.proc_root);
        if (name.empty() || is_system_ui_process(name)) continue;
        std::string l = lower(name);
        // The first pid in scan order that matches wins. Containment works both ways, so the query
        // "foo" matches "foobar" and the query "foobar" matches "foo".
        if (l == wanted || l.find(wanted) != std::string::npos || wanted.find(l) != std::string::npos) {
            return measure_one(source, entry.pid, std::move(name));
        }
    }
    return {};
}

ProcStats stats_for_pid(int pid, const ProcStatsSource& source) {
    if (pid <= 0) return {};
    std::string name = app_name_for_pid(pid, "", source.proc_root);
    if (name.empty() || is_system_ui_process(name)) return {};
    return measure_one(source, pid, std::move(name));
}

// All first samples are taken, then one shared wait, then all second samples. A full listing
// therefore costs one 120 ms window however many processes there are.
std::vector<ProcStats> all_process_stats(const ProcStatsSource& source) {
    struct Kept {
        int pid;
        std::string name;
        TaskSample first;
    };
    std::vector<Kept> kept;
    for (const auto& entry : platform::scan_processes(source.proc_root, kMaxPids)) {
        auto proc = platform::ProcDir::open(source.proc_root, entry.pid);
        if (!proc) continue;
        std::string name = listed_name(*proc);
        if (name.empty() || is_system_ui_process(name)) continue;
        auto first = sample(*proc);
        if (!first) continue;
        kept.push_back({entry.pid, std::move(name), *first});
    }
    std::vector<ProcStats> out;
    // With no candidates there is nothing to measure, so no wait is taken.
    if (kept.empty()) return out;
    wait_window(source);
    for (auto& k : kept) {
        // Each pid is opened again for the second sample. Pids that exited or were reused in
        // between are silently left out.
        auto second = sample_pid(source.proc_root, k.pid);
        if (!second || second->start_ticks != k.first.start_ticks) continue;
        out.push_back(measured(k.pid, std::move(k.name), k.first, *second));
    }
    return out;
}

}  // namespace velmor::darwin
