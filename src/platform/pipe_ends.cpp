// Reader of /proc/PID/fd and /proc/PID/fdinfo for pipe descriptors.

#include "platform/pipe_ends.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace velmor::platform {

namespace {

// Signs are refused outright and the whole token must be digits of the base: "12x" and "-1" both
// fail.
template <typename T>
bool to_number(std::string_view token, T& out, int base = 10) {
    if (token.empty() || token.front() == '-' || token.front() == '+') return false;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out, base);
    return ec == std::errc{} && end == token.data() + token.size();
}

// Strips spaces and tabs at both ends and a trailing carriage return.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::uint64_t> parse_pipe_link(std::string_view link) {
    constexpr std::string_view prefix = "pipe:[";
    if (!link.starts_with(prefix) || !link.ends_with("]")) return std::nullopt;
    // For "pipe:[4026532]" the digits are "4026532"; the closing bracket is dropped by the length.
    std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    std::uint64_t inode = 0;
    // Inode 0 and an inode already carrying kPipeWriteBit are refused, since that bit is what
    // tells the two end handles built below apart.
    if (!to_number(digits, inode) || inode == 0 || (inode & kPipeWriteBit) != 0) return std::nullopt;
    return inode;
}

std::optional<FdInfo> parse_fdinfo(std::string_view text) {
    FdInfo info;
    bool have_flags = false;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // The last line may lack a newline; npos then empties the text and ends the loop after it.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        if (key == "flags") {
            // The flags field is octal, hence base 8; a malformed value rejects the whole text.
            if (!to_number(value, info.flags, 8)) return std::nullopt;
            have_flags = true;
        } else if (key == "ino") {
            std::uint64_t ino = 0;
            if (!to_number(value, ino)) return std::nullopt;
            info.inode = ino;
        }
    }
    // Without flags the access mode cannot be known, so nothing is returned.
    if (!have_flags) return std::nullopt;
    return info;
}

bool collect_pipe_ends(const ProcDir& proc, std::vector<PipeEnd>& out) {
    // Opened relative to proc's descriptor and handed to fdopendir, which owns it on success; on
    // failure it is closed here.
    int fd_dir = ::openat(proc.fd(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) return false;
    DIR* dir = ::fdopendir(fd_dir);
    if (dir == nullptr) {
        ::close(fd_dir);
        return false;
    }
    char link[64];
    char path[48];
    char info_text[1024];
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        std::size_t len = std::strlen(name);
        // Only names that start with a digit and have at most 10 characters are taken as
        // descriptor numbers, which also keeps "fdinfo/" plus the name well inside path's 48
        // bytes.
        if (len == 0 || len > 10 || name[0] < '0' || name[0] > '9') continue;
        // A pipe link is short; anything filling the buffer is not one.
        ssize_t n = ::readlinkat(fd_dir, name, link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
        auto inode = parse_pipe_link(std::string_view(link, static_cast<std::size_t>(n)));
        if (!inode) continue;
        std::memcpy(path, "fdinfo/", 7);
        std::memcpy(path + 7, name, len + 1);
        ssize_t got = proc.read_file(path, info_text, sizeof info_text);
        if (got <= 0) continue;
        auto info = parse_fdinfo(std::string_view(info_text, static_cast<std::size_t>(got)));
        // An ino line that differs from the link's inode skips the entry; an absent ino line is
        // accepted.
        if (!info || (info->inode && *info->inode != *inode)) continue;
        // Flags "0100001" masked with O_ACCMODE give 01, O_WRONLY, so this is a write end; O_RDWR
        // also counts as one.
        int mode = static_cast<int>(info->flags) & O_ACCMODE;
        bool write_end = mode == O_WRONLY || mode == O_RDWR;
        std::uint64_t read_handle = *inode;
        // Both ends of a pipe share one inode; the write bit gives the write end its own handle,
        // and each entry lists this descriptor's end first, the other end second.
        std::uint64_t write_handle = *inode | kPipeWriteBit;
        out.push_back(write_end ? PipeEnd{write_handle, read_handle} : PipeEnd{read_handle, write_handle});
    }
    ::closedir(dir);
    return true;
}

}  // namespace velmor::platform
