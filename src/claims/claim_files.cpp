// Taking claim files out of the drop directory. Every check that matters is made
// on the opened descriptor, so swapping the entry for a link, a FIFO or another
// user's file between the look and the read changes nothing.
#include "claims/claim_files.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "claims/claim_json.h"
#include "claims/uuid.h"
#include "logging/logging.h"
#include "util/json_escape.h"
#include "util/file_io.h"
#include "util/paths.h"

namespace velmor {

namespace {

constexpr const char* kComponent = "AgentIngest";

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string join(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// Moves the entry itself (a link stays a link) into "failed" under the same name.
// A failed move is not an error: the entry is simply looked at again later.
ClaimFileResult set_aside(const std::string& claims_dir, const std::string& name, const char* why) {
    const std::string from = join(claims_dir, name);
    const std::string to = join(join(claims_dir, kFailedSubdir), name);
    if (::rename(from.c_str(), to.c_str()) == 0) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Claim file moved to failed (" + std::string(why) + "): " + util::log_safe(name));
    } else {
        Logger::log(LogLevel::DEBUG, kComponent,
                    "Claim file could not be moved to failed: " + util::log_safe(name));
    }
    return ClaimFileResult::FAILED;
}

// Reads at most kMaxClaimFileBytes + 1 bytes, so a file that grows after fstat
// still cannot make us hold more than the cap.
bool read_capped(int fd, std::string& out) {
    out.resize(kMaxClaimFileBytes + 1);
    const ssize_t n = util::read_up_to(fd, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n >= 0;
}

}  // namespace

std::string claim_file_id(std::string_view name, std::int64_t mtime_ns, std::string_view content) {
    // Lengths and the time go first, so no two different files hash the same bytes.
    std::string input;
    input.reserve(24 + name.size() + content.size());
    for (std::uint64_t v : {static_cast<std::uint64_t>(name.size()), static_cast<std::uint64_t>(mtime_ns),
                            static_cast<std::uint64_t>(content.size())}) {
        for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    input.append(name);
    input.append(content);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char b[16];
    std::memcpy(b, digest, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x80);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return format_uuid(b);
}

const char* claim_file_result_str(ClaimFileResult result) {
    switch (result) {
        case ClaimFileResult::TAKEN: return "TAKEN";
        case ClaimFileResult::FAILED: return "FAILED";
        case ClaimFileResult::LEFT: return "LEFT";
    }
    return "UNKNOWN";
}

bool make_claim_folders(const std::string& claims_dir) {
    return util::ensure_private_dir(join(claims_dir, kFailedSubdir));
}

bool is_claim_file_name(std::string_view name) {
    const std::string_view suffix = kClaimFileSuffix;
    return name.size() >= suffix.size() && name.find('/') == std::string_view::npos &&
           name.substr(name.size() - suffix.size()) == suffix;
}

std::vector<std::string> scan_claim_files(const std::string& claims_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(claims_dir, ec);
    if (ec) return names;
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        std::error_code type_ec;
        if (is_claim_file_name(name) && entry.is_regular_file(type_ec)) names.push_back(std::move(name));
    }
    return names;
}

ClaimFileResult take_claim_file(const std::string& claims_dir, const std::string& name,
                                std::uint32_t daemon_uid,
                                const std::function<void(AgentClaim&&)>& enqueue, bool delete_file,
                                std::int64_t settled_before_ns) {
    if (!is_claim_file_name(name)) return ClaimFileResult::LEFT;
    const std::string path = join(claims_dir, name);

    // The entry itself decides whose it is: another user's entry (file or link)
    // is never touched, not even moved.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return ClaimFileResult::LEFT;
    if (entry.st_uid != daemon_uid) return ClaimFileResult::LEFT;
    if (S_ISLNK(entry.st_mode)) return set_aside(claims_dir, name, "symbolic link");
    if (!S_ISREG(entry.st_mode)) return set_aside(claims_dir, name, "not a regular file");

    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return ClaimFileResult::LEFT;
        // Swapped for a link since the look above, or unreadable by us.
        return set_aside(claims_dir, name, errno == ELOOP ? "symbolic link" : "unreadable");
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return set_aside(claims_dir, name, "unreadable");
    if (opened.st_uid != daemon_uid) return ClaimFileResult::LEFT;
    if (!S_ISREG(opened.st_mode)) return set_aside(claims_dir, name, "not a regular file");
    if (static_cast<std::uint64_t>(opened.st_size) > kMaxClaimFileBytes) {
        return set_aside(claims_dir, name, "larger than 1 MiB");
    }

    std::string text;
    if (!read_capped(fd.get(), text)) return set_aside(claims_dir, name, "unreadable");
    if (text.size() > kMaxClaimFileBytes) return set_aside(claims_dir, name, "larger than 1 MiB");

    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1000000000LL + opened.st_mtim.tv_nsec;
    AgentClaim claim;
    std::string error;  // not logged: it may quote the file's content
    if (!parse_claim_json(text, claim, error)) {
        // Perhaps still being written (created, not yet filled): judged once
        // its writer has left it alone a while.
        if (mtime_ns > settled_before_ns) return ClaimFileResult::LEFT;
        return set_aside(claims_dir, name, "not a valid claim");
    }

    claim.claim_id = claim_file_id(name, mtime_ns, text);

    enqueue(std::move(claim));
    if (!delete_file) return ClaimFileResult::TAKEN;
    // A failed delete is ignored; the file would then be read again on a later pass.
    if (::unlink(path.c_str()) != 0) {
        Logger::log(LogLevel::DEBUG, kComponent, "Claim file could not be deleted: " + util::log_safe(name));
    }
    return ClaimFileResult::TAKEN;
}

}  // namespace velmor
