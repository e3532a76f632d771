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
#include "logging/log_throttle.h"
#include "logging/logging.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/clock.h"
#include "util/kept_aside.h"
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

// An entry left in the folder for a reason that will not pass by itself: said
// once, not at every scan that finds it again.
void warn_left(const std::string& name, const std::string& why, const ClaimFileOptions& options) {
    const std::string message = "Claim file left in the claims folder (" + why + "): " + util::log_safe(name);
    if (options.left_warnings != nullptr) {
        options.left_warnings->log(name, LogLevel::WARN, kComponent, message);
    } else {
        Logger::log(LogLevel::WARN, kComponent, message);
    }
}

// Moves the entry itself (a link stays a link, a FIFO is never opened) into
// "failed" under a name of its own, so a later piece of the same name never
// replaces it. A failed move leaves the entry to be looked at again later.
ClaimFileResult set_aside(const std::string& claims_dir, const std::string& name, const char* why,
                          const ClaimFileOptions& options) {
    const std::string from = join(claims_dir, name);
    const std::string base = failed_copy_base(claims_dir, name);
    const std::string kept =
        util::rename_aside(from, base, options.wall_ns != 0 ? options.wall_ns : util::SystemClock::instance().now_ns());
    if (kept.empty()) {
        const int err = errno;
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) return ClaimFileResult::LEFT;  // gone meanwhile
        warn_left(name, std::string(why) + "; it could not be moved to failed: " + std::strerror(err), options);
        return ClaimFileResult::FAILED;
    }
    Logger::log(LogLevel::WARN, kComponent,
                "Claim file moved to failed (" + std::string(why) + "): " + util::log_safe(name) + " as " +
                    std::string(kFailedSubdir) + "/" + util::log_safe(util::base_name(kept)));
    util::prune_kept_aside(base, kComponent);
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

std::string failed_copy_base(const std::string& claims_dir, std::string_view name) {
    return join(join(claims_dir, kFailedSubdir), name) + ".";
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
        // Whatever its kind: an entry the daemon will not take is set aside or
        // named in a WARN, never passed over in silence.
        std::string name = entry.path().filename().string();
        if (is_claim_file_name(name)) names.push_back(std::move(name));
    }
    return names;
}

ClaimFileResult take_claim_file(const std::string& claims_dir, const std::string& name,
                                std::uint32_t daemon_uid,
                                const std::function<void(AgentClaim&&)>& enqueue, const ClaimFileOptions& options) {
    if (!is_claim_file_name(name)) return ClaimFileResult::LEFT;
    const std::string path = join(claims_dir, name);
    auto aside = [&](const char* why) { return set_aside(claims_dir, name, why, options); };
    auto anothers = [&] {
        warn_left(name, "owned by another user", options);
        return ClaimFileResult::LEFT;
    };

    // The entry itself decides whose it is: another user's entry (file or link)
    // is never touched, not even moved.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return ClaimFileResult::LEFT;
    if (entry.st_uid != daemon_uid) return anothers();
    if (S_ISLNK(entry.st_mode)) return aside("symbolic link");
    if (!S_ISREG(entry.st_mode)) return aside("not a regular file");

    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return ClaimFileResult::LEFT;
        // Swapped for a link since the look above, or unreadable by us.
        return aside(errno == ELOOP ? "symbolic link" : "unreadable");
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return aside("unreadable");
    if (opened.st_uid != daemon_uid) return anothers();
    if (!S_ISREG(opened.st_mode)) return aside("not a regular file");
    if (static_cast<std::uint64_t>(opened.st_size) > kMaxClaimFileBytes) return aside("larger than 1 MiB");

    std::string text;
    if (!read_capped(fd.get(), text)) return aside("unreadable");
    if (text.size() > kMaxClaimFileBytes) return aside("larger than 1 MiB");

    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1000000000LL + opened.st_mtim.tv_nsec;
    AgentClaim claim;
    std::string error;  // not logged: it may quote the file's content
    if (!parse_claim_json(text, claim, error)) {
        // Perhaps still being written (created, not yet filled): judged once
        // its writer has left it alone a while.
        if (options.settled && !options.settled(mtime_ns)) return ClaimFileResult::LEFT;
        return aside("not a valid claim");
    }

    claim.claim_id = claim_file_id(name, mtime_ns, text);
    const TakenFile taken{static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino), mtime_ns,
                          static_cast<std::int64_t>(text.size())};
    if (options.taken != nullptr) *options.taken = taken;

    enqueue(std::move(claim));
    // A failed delete is ignored; the file would then be read again on a later pass.
    if (options.delete_file) (void)delete_taken_claim_file(claims_dir, name, taken);
    return ClaimFileResult::TAKEN;
}

bool delete_taken_claim_file(const std::string& claims_dir, const std::string& name, const TakenFile& taken) {
    const std::string path = join(claims_dir, name);
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return false;
    const std::int64_t mtime_ns = static_cast<std::int64_t>(now.st_mtim.tv_sec) * 1000000000LL + now.st_mtim.tv_nsec;
    if (static_cast<std::uint64_t>(now.st_dev) != taken.dev || static_cast<std::uint64_t>(now.st_ino) != taken.ino ||
        mtime_ns != taken.mtime_ns || static_cast<std::int64_t>(now.st_size) != taken.size) {
        Logger::log(LogLevel::DEBUG, kComponent,
                    "Claim file changed since its claim was read; left to be taken again: " + util::log_safe(name));
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        Logger::log(LogLevel::DEBUG, kComponent, "Claim file could not be deleted: " + util::log_safe(name));
        return false;
    }
    return true;
}

}  // namespace velmor
