// Taking claim files out of the drop directory. Every check that matters is made
// on the opened descriptor, so swapping the entry for a link, a FIFO or another
// user's file between the look and the read changes nothing.
#include "claims/claim_files.h"

#include <cerrno>
#include <filesystem>
#include <string_view>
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
#include "util/atomic_write.h"
#include "util/fd.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/clock.h"
#include "util/kept_aside.h"
#include "util/paths.h"

namespace velmor {

namespace {

using util::Fd;
using util::open_folder;

constexpr const char* kComponent = "AgentIngest";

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

// The claims folder's own "failed", opened without following a link: -1 (errno
// set) when it is missing, no folder, or a link.
int open_failed(int claims_fd) {
    return claims_fd < 0 ? -1 : ::openat(claims_fd, kFailedSubdir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool failed_is_link(int claims_fd) {
    struct stat st {};
    return claims_fd >= 0 && ::fstatat(claims_fd, kFailedSubdir, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Moves the entry itself (a link stays a link, a FIFO is never opened) into
// "failed" under a name of its own, so a later piece of the same name never
// replaces it. Both folders are held open, so neither the move nor the pruning
// after it can reach through a link put in the place of "failed". A failed
// move leaves the entry to be looked at again later.
ClaimFileResult set_aside(const std::string& claims_dir, const std::string& name, const char* why,
                          const ClaimFileOptions& options) {
    const Fd dir(open_folder(claims_dir));
    const Fd failed(open_failed(dir.get()));
    std::string kept;
    if (failed.get() >= 0) {
        kept = util::rename_aside_at(dir.get(), name, failed.get(), name + ".",
                                     options.wall_ns != 0 ? options.wall_ns : util::SystemClock::instance().now_ns());
    }
    if (kept.empty()) {
        const int err = errno;
        if (failed.get() < 0 && failed_is_link(dir.get())) {
            warn_failed_link(claims_dir, options.left_warnings);
            return ClaimFileResult::FAILED;
        }
        struct stat st {};
        if (::lstat(join(claims_dir, name).c_str(), &st) != 0 && errno == ENOENT) return ClaimFileResult::LEFT;  // gone meanwhile
        warn_left(name, std::string(why) + "; it could not be moved to failed: " + std::strerror(err), options);
        return ClaimFileResult::FAILED;
    }
    Logger::log(LogLevel::WARN, kComponent,
                "Claim file moved to failed (" + std::string(why) + "): " + util::log_safe(name) + " as " +
                    std::string(kFailedSubdir) + "/" + util::log_safe(kept));
    util::prune_kept_aside_at(failed.get(), join(claims_dir, kFailedSubdir), name + ".", kComponent);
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

std::array<unsigned char, 32> digest_of(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    static_assert(SHA256_DIGEST_LENGTH == 32);
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

// When the file was made, as the file system keeps it: no tool can set it, so
// it names this file apart from one made later under the same name. 0 where
// the file system keeps none.
std::int64_t birth_ns(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) != 0) return 0;
    if ((sx.stx_mask & STATX_BTIME) == 0) return 0;
    return static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec;
}

// Whether the entry `name` of the folder `dir` is the file `taken` describes,
// holding the bytes that were read from it.
bool holds_what_was_read(int dir, const std::string& name, const TakenFile& taken) {
    const Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_dev) != taken.dev || static_cast<std::uint64_t>(st.st_ino) != taken.ino ||
        static_cast<std::int64_t>(st.st_size) != taken.size) {
        return false;
    }
    std::string text;
    return read_capped(fd.get(), text) && static_cast<std::int64_t>(text.size()) == taken.size &&
           digest_of(text) == taken.digest;
}

}  // namespace

std::string claim_file_id(std::string_view name, std::uint64_t ino, std::int64_t birth_ns, std::string_view content) {
    // Lengths and numbers go first, so no two different files hash the same bytes.
    std::string input;
    input.reserve(32 + name.size() + content.size());
    for (std::uint64_t v : {static_cast<std::uint64_t>(name.size()), ino, static_cast<std::uint64_t>(birth_ns),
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

ClaimFolders make_claim_folders(const std::string& claims_dir) {
    (void)util::ensure_private_dir(claims_dir);
    const Fd dir(open_folder(claims_dir));
    if (dir.get() < 0) return ClaimFolders::MISSING;
    (void)::mkdirat(dir.get(), kFailedSubdir, 0700);
    const Fd failed(open_failed(dir.get()));
    if (failed.get() < 0) return failed_is_link(dir.get()) ? ClaimFolders::FAILED_IS_LINK : ClaimFolders::MISSING;
    struct stat st {};
    // A sticky folder is shared by design: it can never be private to us.
    if (::fstat(failed.get(), &st) != 0 || (st.st_mode & S_ISVTX) != 0) return ClaimFolders::MISSING;
    // Narrowed through the descriptor: what is changed is the folder opened,
    // never one a link put in its place meanwhile points at. The umask may
    // also have made a new one narrower than the owner needs.
    if ((st.st_mode & 07777) != 0700) (void)::fchmod(failed.get(), 0700);
    return ClaimFolders::READY;
}

void warn_failed_link(const std::string& claims_dir, KeyedLogThrottle* throttle) {
    const std::string message = "The claims folder's \"failed\" is a symbolic link, not a folder of its own: " +
                                util::log_safe(join(claims_dir, kFailedSubdir)) +
                                " is left as it is and not used; claim files that cannot be taken stay in the claims "
                                "folder until it is a folder";
    // Keyed apart from every entry name: no name holds a "/".
    if (throttle != nullptr) {
        throttle->log("/failed", LogLevel::WARN, kComponent, message);
    } else {
        Logger::log(LogLevel::WARN, kComponent, message);
    }
}

bool is_claim_file_name(std::string_view name) {
    const std::string_view suffix = kClaimFileSuffix;
    return name.size() >= suffix.size() && name.find('/') == std::string_view::npos &&
           name.substr(name.size() - suffix.size()) == suffix;
}

std::vector<std::string> scan_claim_files(const std::string& claims_dir, std::vector<std::string>* held) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(claims_dir, ec);
    if (ec) return names;
    const std::string_view suffix = kDeletingSuffix;
    for (const auto& entry : it) {
        // Whatever its kind: an entry the daemon will not take is set aside or
        // named in a WARN, never passed over in silence.
        std::string name = entry.path().filename().string();
        if (is_claim_file_name(name)) {
            names.push_back(std::move(name));
        } else if (held != nullptr && name.size() > suffix.size() && name.ends_with(suffix) &&
                   is_claim_file_name(std::string_view(name).substr(0, name.size() - suffix.size()))) {
            held->push_back(std::move(name));
        }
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

    claim.claim_id = claim_file_id(name, static_cast<std::uint64_t>(opened.st_ino), birth_ns(fd.get()), text);
    const TakenFile taken{static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino),
                          static_cast<std::int64_t>(text.size()), digest_of(text)};
    if (options.taken != nullptr) *options.taken = taken;

    enqueue(std::move(claim));
    util::write_step("claim file queued");
    // A failed delete is ignored; the file would then be read again on a later pass.
    if (options.delete_file) (void)delete_taken_claim_file(claims_dir, name, taken);
    return ClaimFileResult::TAKEN;
}

bool delete_taken_claim_file(const std::string& claims_dir, const std::string& name, const TakenFile& taken) {
    const Fd dir(open_folder(claims_dir));
    struct stat now {};
    if (dir.get() < 0 || ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    auto changed = [&] {
        Logger::log(LogLevel::DEBUG, kComponent,
                    "Claim file changed since its claim was read; left to be taken again: " + util::log_safe(name));
        return false;
    };
    if (static_cast<std::uint64_t>(now.st_dev) != taken.dev || static_cast<std::uint64_t>(now.st_ino) != taken.ino)
        return changed();
    // Checked and deleted under a name no agent writes, so what was checked is
    // what goes: a file renamed over the claim name meanwhile stays in place.
    const std::string held = name + kDeletingSuffix;
    std::string gone = held;
    if (::renameat2(dir.get(), name.c_str(), dir.get(), held.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT) return false;
        // No second name to be had (too long, or one a stop left in the way,
        // which the scan puts back later): checked and deleted in place.
        gone = name;
    } else {
        util::write_step("claim file held");
    }
    if (!holds_what_was_read(dir.get(), gone, taken)) {
        // Renamed or written in since the read: another claim, to be taken in
        // its turn. Should yet another file have taken the name meanwhile,
        // this one stays held until the scan can put it back.
        if (gone != name) (void)::renameat2(dir.get(), held.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE);
        return changed();
    }
    if (::unlinkat(dir.get(), gone.c_str(), 0) != 0) {
        Logger::log(LogLevel::DEBUG, kComponent, "Claim file could not be deleted: " + util::log_safe(name));
        if (gone != name) (void)::renameat2(dir.get(), held.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE);
        return false;
    }
    return true;
}

std::vector<std::string> put_back_held_claim_files(const std::string& claims_dir, const std::vector<std::string>& held,
                                                   std::uint32_t daemon_uid,
                                                   const std::function<bool(const std::string& name)>& busy) {
    std::vector<std::string> put_back;
    if (held.empty()) return put_back;
    const Fd dir(open_folder(claims_dir));
    if (dir.get() < 0) return put_back;
    for (const std::string& entry : held) {
        const std::string name = entry.substr(0, entry.size() - std::string_view(kDeletingSuffix).size());
        if (busy && busy(name)) continue;
        struct stat st {};
        // Another user's entry is theirs to move, as their claim files are.
        if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != daemon_uid) continue;
        if (::renameat2(dir.get(), entry.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) == 0)
            put_back.push_back(name);
    }
    return put_back;
}

}  // namespace velmor
