// Listing of application bundles in the standard application folders and of
// the desktop entries in the XDG data folders.

#include "util/installed_apps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "util/ascii.h"
#include "util/file_io.h"

namespace velmor::util {

namespace {

namespace fs = std::filesystem;

// The folder's entries, sorted by file name so that which of two same-named
// entries of one folder wins does not depend on the file system's order.
std::vector<fs::path> sorted_entries(const std::string& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return out;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// A desktop entry's bytes. A link is followed (distributions link entries into
// place), but only a regular file of bounded size is read, and without
// blocking: a FIFO named like an entry must not hang a request.
std::optional<std::string> read_desktop_entry(const std::string& path) {
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO. fstat then checks
    // the descriptor already opened, so the type and size seen belong to the very file that is
    // read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxDesktopEntryBytes) {
        // One byte more than the bound is read, so a file that grew after fstat shows it. For
        // example, a file that is 65536 bytes at fstat and 70000 bytes at read time returns 65537
        // bytes and is dropped.
        std::string buf(kMaxDesktopEntryBytes + 1, '\0');
        ssize_t n = read_up_to(fd, buf.data(), buf.size());
        if (n >= 0 && static_cast<std::size_t>(n) <= kMaxDesktopEntryBytes) {
            buf.resize(static_cast<std::size_t>(n));
            text = std::move(buf);
        }
    }
    ::close(fd);
    return text;
}

// Trailing '\r' is trimmed too, so lines ending in CRLF parse like LF lines; a leading '\r' is
// kept.
std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The escapes a desktop entry's string values may hold.
std::string unescape_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is copied as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            // An unknown escape keeps both bytes, so \q stays \q.
            default: out += '\\', out += value[i]; break;
        }
    }
    return out;
}

void add_app(std::vector<InstalledApp>& apps, std::unordered_set<std::string>& taken, std::string name,
             std::string path) {
    // The ASCII-lower-cased name decides duplicates and the first one added wins. Callers add
    // bundles before desktop entries and folders in order, so Foo.app followed by an entry named
    // FOO keeps only Foo.app.
    if (!taken.insert(ascii_lower(name)).second) return;
    apps.push_back({std::move(name), std::move(path)});
}

}  // namespace

std::optional<std::string> desktop_entry_app_name(std::string_view text) {
    bool in_main_group = false;
    std::optional<std::string> type, name, hidden;
    // Each pass cuts one line at '\n', and the last line needs no newline. Any group header
    // switches in_main_group, so a later [Desktop Entry] header turns it back on.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = trim_spaces(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;  // actions' groups have names of their own
        const std::size_t eq = line.find('=');
        // A line without '=' is neither key nor header and is ignored.
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_spaces(line.substr(0, eq));
        const std::string_view value = trim_spaces(line.substr(eq + 1));
        // A key given twice keeps its first value; localised keys ("Name[de]") are other keys.
        std::optional<std::string>* slot = key == "Type" ? &type : key == "Name" ? &name : key == "Hidden" ? &hidden : nullptr;
        if (slot && !*slot) *slot = unescape_value(value);
    }
    // Type must be exactly "Application" and only Hidden=true hides. Type=Link, a missing Type,
    // Hidden=true, or a Name that is empty after unescaping all give nothing.
    if (type != "Application" || hidden == "true" || !name || name->empty()) return std::nullopt;
    return name;
}

std::vector<InstalledApp> list_installed_apps_in(const std::vector<std::string>& bundle_dirs,
                                                 const std::vector<std::string>& desktop_dirs) {
    std::vector<InstalledApp> result;
    std::unordered_set<std::string> taken;
    for (const auto& dir : bundle_dirs) {
        for (const fs::path& entry : sorted_entries(dir)) {
            // Only the file name's extension is checked; the entry is not required to be a
            // directory.
            if (entry.extension() != ".app") continue;
            std::string name = entry.stem().string();
            // Names starting with '.' are skipped as hidden ones.
            if (name.empty() || name.front() == '.') continue;
            add_app(result, taken, std::move(name), (fs::path(dir) / entry).string());
        }
    }
    for (const auto& dir : desktop_dirs) {
        for (const fs::path& entry : sorted_entries(dir)) {
            if (entry.extension() != ".desktop") continue;
            const std::string path = (fs::path(dir) / entry).string();
            // Entries that cannot be opened, are not regular files or exceed kMaxDesktopEntryBytes
            // are skipped without a message.
            const std::optional<std::string> text = read_desktop_entry(path);
            if (!text) continue;
            if (std::optional<std::string> name = desktop_entry_app_name(*text))
                add_app(result, taken, std::move(*name), path);
        }
    }
    // Names are unique ignoring case, so this order is total.
    std::sort(result.begin(), result.end(), [](const InstalledApp& a, const InstalledApp& b) {
        return ascii_lower(a.name) < ascii_lower(b.name);
    });
    return result;
}

std::vector<std::string> desktop_entry_dirs() {
    std::vector<std::string> dirs;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // XDG_DATA_HOME counts only when absolute; otherwise HOME gives the default. When neither is
    // usable, no per-user folder is listed.
    if (data_home && data_home[0] == '/') {
        dirs.push_back(std::string(data_home) + "/applications");
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        dirs.push_back(std::string(home) + "/.local/share/applications");
    }
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    // An unset or empty XDG_DATA_DIRS falls back to the default list. For example,
    // "/opt/share::rel:/usr/share" yields "/opt/share/applications" and "/usr/share/applications",
    // with the empty and relative items dropped.
    std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        if (!dir.empty() && dir.front() == '/') dirs.push_back(std::string(dir) + "/applications");
    }
    return dirs;
}

std::vector<InstalledApp> list_installed_apps() {
    // These folders are listed on every platform; where they do not exist, sorted_entries returns
    // nothing for them.
    std::vector<std::string> dirs = {"/Applications", "/Applications/Utilities", "/System/Applications",
                                     "/System/Applications/Utilities"};
    if (const char* home = std::getenv("HOME"); home && *home) dirs.push_back(std::string(home) + "/Applications");
    return list_installed_apps_in(dirs, desktop_entry_dirs());
}

std::string resolve_installed_app_name(const std::string& name, const std::vector<InstalledApp>& apps) {
    if (name.empty()) return "";
    const std::string wanted = ascii_lower(name);
    // A linear scan that returns the installed spelling, so "terminal" gives "Terminal" when that
    // app is listed.
    for (const auto& app : apps) {
        if (ascii_lower(app.name) == wanted) return app.name;
    }
    return "";
}

}  // namespace velmor::util
