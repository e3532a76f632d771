// Readers of /sys/class/power_supply and /proc/acpi/button/lid.

#include "platform/power_sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>

namespace velmor::platform {

namespace {

// Lists the entry names of a folder and sorts them, so results come out in name order whatever
// order the directory gives. A folder that is missing or fails part way yields the names gathered
// before the error, possibly none.
std::vector<std::string> sorted_children(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::optional<std::string> read_sysfs_line(const std::string& path) {
    // O_NONBLOCK keeps a FIFO placed in a fixture tree from blocking the open or the read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    char buf[256];
    ssize_t n;
    // Only one read of at most 256 bytes is taken, retried only when interrupted, so any text past
    // that first chunk is never seen.
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return std::nullopt;
    // An empty file gives an empty string, not nothing.
    std::string_view text(buf, static_cast<std::size_t>(n));
    std::size_t eol = text.find('\n');
    if (eol != std::string_view::npos) text = text.substr(0, eol);
    return std::string(text);
}

std::optional<long long> parse_sysfs_integer(const std::string& text) {
    std::string_view s(text);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars accepts a leading minus but not a plus, and a value beyond long long range is an
    // error; both come back as nothing. For example, " 85\n" trims to "85" and gives 85.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<PowerSupply> read_power_supplies(const std::string& sys_root) {
    std::vector<PowerSupply> out;
    std::string base = sys_root + "/class/power_supply/";
    for (const auto& name : sorted_children(base)) {
        std::string dir = base + name + "/";
        PowerSupply supply;
        supply.name = name;
        // A missing text file becomes an empty string, so an empty file and a missing one look the
        // same to callers, while the numeric fields below stay absent instead.
        supply.type = read_sysfs_line(dir + "type").value_or("");
        supply.scope = read_sysfs_line(dir + "scope").value_or("");
        supply.status = read_sysfs_line(dir + "status").value_or("");
        // Values outside plus or minus 1,000,000 are dropped, so the narrowing to int cannot
        // overflow.
        auto to_int = [](const std::optional<std::string>& line) -> std::optional<int> {
            if (!line) return std::nullopt;
            auto v = parse_sysfs_integer(*line);
            if (!v || *v < -1000000 || *v > 1000000) return std::nullopt;
            return static_cast<int>(*v);
        };
        supply.capacity = to_int(read_sysfs_line(dir + "capacity"));
        supply.online = to_int(read_sysfs_line(dir + "online"));
        out.push_back(std::move(supply));
    }
    return out;
}

std::vector<std::string> read_lid_states(const std::string& proc_root) {
    std::vector<std::string> out;
    std::string base = proc_root + "/acpi/button/lid/";
    for (const auto& name : sorted_children(base)) {
        auto line = read_sysfs_line(base + name + "/state");
        if (!line) continue;
        std::string_view s(*line);
        // A line without the "state:" prefix is left out like an unreadable lid. For "state:
        // open" the prefix and the blanks are cut, leaving "open".
        if (!s.starts_with("state:")) continue;
        s.remove_prefix(6);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        out.emplace_back(s);
    }
    return out;
}

}  // namespace velmor::platform
