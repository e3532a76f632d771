// The claims drop directory: which entries are claim files, and how one is taken
// (read, queued, deleted), set aside (moved to "failed" under a name of its own)
// or left alone, and said so. Agents of the daemon's own user write there;
// nothing else in it is trusted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "claims/agent_claim.h"

namespace velmor {

class KeyedLogThrottle;

// A claim file larger than this is set aside unread.
inline constexpr std::size_t kMaxClaimFileBytes = 1024 * 1024;

inline constexpr const char* kClaimFileSuffix = ".claim.json";
inline constexpr const char* kFailedSubdir = "failed";
// A taken claim file is renamed "<name>.deleting" before it is checked and
// deleted, so nothing renamed over its name meanwhile is deleted unread. The
// name is no claim name; one left by a stop is put back by the next scan.
inline constexpr const char* kDeletingSuffix = ".deleting";

enum class ClaimFileResult {
    TAKEN,   // parsed, handed to the queue, file deleted
    FAILED,  // moved (or tried to move) into "failed"
    LEFT,    // not ours, gone, or not to be touched now: looked at again on a later pass
};

const char* claim_file_result_str(ClaimFileResult result);

enum class ClaimFolders {
    READY,           // the claims folder and its own "failed" folder are there
    MISSING,         // one could not be made, or "failed" is no folder
    FAILED_IS_LINK,  // "failed" is a symbolic link: left as it is and never used
};

// Creates the claims folder and its "failed" folder, with any missing parents,
// owner-only (0700): they hold what agents did on this machine. The claims
// folder is the user's choice and may be reached through a link; "failed" is
// the daemon's own and never is: a link there is neither followed, changed
// nor written through.
ClaimFolders make_claim_folders(const std::string& claims_dir);

// The WARN for a "failed" that is a symbolic link, held back by `throttle`
// (one line for every file refused meanwhile); null: logged each time.
void warn_failed_link(const std::string& claims_dir, KeyedLogThrottle* throttle);

// A plain entry name (no folder part) ending in ".claim.json"; ".claim.json" alone counts.
bool is_claim_file_name(std::string_view name);

// Names of the entries of `claims_dir` with claim-file names, of any kind (a
// FIFO, a link or a folder is listed too, to be set aside). Empty when the
// folder is missing or unreadable. In the same listing, the entries a delete
// holds ("<claim name>.deleting") go to `held` when it is given.
std::vector<std::string> scan_claim_files(const std::string& claims_dir, std::vector<std::string>* held = nullptr);

// The claim id of a claim file: a hash of its name, inode number, creation
// time (0 where the file system keeps none) and content in 8-4-4-4-12 text
// (version nibble 8). Reading the same file again, say after a crash between
// logging its claim and deleting it, gives the same id, so the claim is
// recognised as already held rather than graded twice. Its modification time
// is left out: anyone may set it (touch, a copy that sets the times after it
// closes the file) without making the file another claim. Other bytes, or a
// new file under the name, are another claim: the inode tells apart two files
// that live at once (creation times are as coarse as the kernel's clock tick),
// the creation time a file made after another's inode was freed.
std::string claim_file_id(std::string_view name, std::uint64_t ino, std::int64_t birth_ns, std::string_view content);

// The file a claim was read from, as it was then: deleting "the claim file"
// later must not delete another that has been renamed over its name since,
// nor bytes written into it since.
struct TakenFile {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = -1;
    std::array<unsigned char, 32> digest{};  // SHA-256 of the bytes read
};

// How take_claim_file treats an entry, beyond the folder and the daemon's user.
struct ClaimFileOptions {
    // False: a taken file stays; the caller deletes it once the claim is safe
    // elsewhere (and must not take it again meanwhile).
    bool delete_file = true;
    // Asked with the modification time of a file that is no valid claim: false
    // leaves it, as its writer may still be filling it. Empty: every file has settled.
    std::function<bool(std::int64_t mtime_ns)> settled;
    // Holds back repeats of the WARN for an entry left in the folder for a
    // reason that does not pass by itself (another user's, cannot be moved);
    // keyed by name. Null: one WARN each time.
    KeyedLogThrottle* left_warnings = nullptr;
    // The wall-clock time that names a copy in failed/; 0: now.
    std::uint64_t wall_ns = 0;
    // Filled with the file a claim was read from, before the claim is enqueued.
    TakenFile* taken = nullptr;
};

// Handles the entry `name` of `claims_dir`. The file is opened without following
// links and without blocking, and must be a regular file of at most
// kMaxClaimFileBytes owned by `daemon_uid`; entries of other users are left where
// they are with a WARN, other misfits are set aside like unparsable files: moved
// as the entry itself into failed/ as "<name>.<UTC>[-N]", never replacing an
// earlier copy, the newest util::kMaxKeptAside per name kept. A "failed" that
// is a link is not used: the entry stays, with warn_failed_link. A parsed
// claim gets the id claim_file_id gives and goes to `enqueue` (then
// util::write_step "claim file queued") before the file is deleted.
ClaimFileResult take_claim_file(const std::string& claims_dir, const std::string& name,
                                std::uint32_t daemon_uid,
                                const std::function<void(AgentClaim&&)>& enqueue,
                                const ClaimFileOptions& options = {});

// Deletes the entry `name` of `claims_dir` when it is still the file `taken`
// describes, holding the same bytes, whatever its times say. The entry is
// first renamed "<name>.deleting" (util::write_step "claim file held"), so
// what is checked is what is deleted. False when it is another (written or
// renamed in since the claim was read: it is left, under its name, to be
// taken in its turn), gone, or cannot be deleted.
bool delete_taken_claim_file(const std::string& claims_dir, const std::string& name, const TakenFile& taken);

// Renames each of `held` (entries "<name>.deleting" that scan_claim_files
// found) of the daemon's user back to its claim name while that name is free
// and `busy` (when given) says it is not being finished: an entry a stop left
// half-deleted is taken again (and deleted, when its claim is logged
// already). Returns the claim names put back.
std::vector<std::string> put_back_held_claim_files(const std::string& claims_dir, const std::vector<std::string>& held,
                                                   std::uint32_t daemon_uid,
                                                   const std::function<bool(const std::string& name)>& busy = {});

}  // namespace velmor
