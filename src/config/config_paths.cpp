// Completing a loaded configuration: "~" expansion of the path fields, the daemon's
// owner-only folders, the agent allowlist, and the two secrets (API token, IPC
// secret) read from or written to their 0600 files under ~/.velmor/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <openssl/rand.h>
#include <string_view>

#include "config/velmor_config.h"
#include "util/atomic_write.h"
#include "util/json_escape.h"
#include "util/paths.h"
#include "util/file_io.h"

namespace velmor {

namespace {

// Comma-separated text, empty pieces dropped, each piece "~"-expanded untrimmed.
std::vector<std::string> split_and_expand(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(util::expand_home(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return out;
}

// A secret file is at most one short line; anything larger is not ours to slurp.
constexpr std::size_t kMaxSecretFileBytes = 4096;

// The first whitespace-delimited word of the secret file, or empty when the file
// is missing, a link, not a regular file or unreadable. A file that others can
// read is narrowed to 0600 before its secret is used. `unreadable` says why a
// regular file there could not be read (its bytes are then still to be kept).
std::string read_secret_word(const std::string& path, std::string& unreadable) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st{};
        if (error != ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unreadable = std::strerror(error);
        return {};
    }
    std::string content;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);
        content.resize(kMaxSecretFileBytes);
        const ssize_t n = util::read_up_to(fd, content.data(), content.size());
        if (n < 0) unreadable = std::strerror(errno);
        content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    constexpr std::string_view blanks = " \t\n\v\f\r";
    std::size_t b = content.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    std::size_t e = content.find_first_of(blanks, b);
    return content.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// 32 bytes from the system's cryptographic source as 64 lower-case hex digits;
// empty if the source fails, so a weak value is never handed out.
std::string random_hex_secret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

struct SecretFile {
    const char* path;            // before "~" expansion
    const char* generated_prefix;  // the INFO line is prefix + path + suffix
    const char* generated_suffix;
    const char* persist_failed_line;
    const char* random_failed_line;
};

// Fills an empty secret from its file, or generates one and stores it. The write
// goes through a 0600 temporary file renamed over the target, so the secret is
// never readable by others, a planted link is replaced rather than followed, and
// a crash leaves the old file or the new one. The secret itself is never logged.
void ensure_secret(std::string& secret, const SecretFile& file) {
    std::string path = util::expand_home(file.path);
    util::ensure_private_dir(util::parent_dir(path));

    std::string unreadable;
    std::string word = read_secret_word(path, unreadable);
    if (!word.empty()) {
        secret = std::move(word);
        return;
    }
    // A new secret never replaces one that is merely out of reach.
    const bool may_write =
        unreadable.empty() || util::keep_aside(path, "Config", "Secret file " + util::log_safe(path) +
                                                                   " cannot be read (" + unreadable + ")");

    std::string generated = random_hex_secret();
    if (generated.empty()) {
        Logger::log(LogLevel::ERROR, "Config", file.random_failed_line);
        return;
    }
    secret = generated;
    std::string content = generated + "\n";
    if (may_write && util::atomic_write_bytes(path, content.data(), content.size())) {
        Logger::log(LogLevel::INFO, "Config", file.generated_prefix + path + file.generated_suffix);
    } else {
        Logger::log(LogLevel::WARN, "Config", file.persist_failed_line);
    }
}

// True when something (folder or not) already exists at the path.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void VelmorConfig::resolve_paths() {
    for (std::string* field : {&socket_path, &instance_lock_path, &activity_path, &wal_path, &log_file_path,
                               &snapshot_path, &memory_path, &learning_path, &warm_storage_path,
                               &archive_storage_path, &summarized_storage_path, &agent_claims_dir,
                               &knowledge_store_path, &attention_history_path, &episode_history_path}) {
        *field = util::expand_home(std::move(*field));
    }

    if (!darwin_fsevents_paths.empty()) {
        std::string joined;
        for (const auto& piece : split_and_expand(darwin_fsevents_paths)) {
            if (!joined.empty()) joined += ',';
            joined += piece;
        }
        darwin_fsevents_paths = joined;
    }

    // Failures are not reported here: whatever opens a file in the folder meets them.
    for (const std::string* file : {&socket_path, &wal_path, &activity_path, &snapshot_path, &instance_lock_path}) {
        util::ensure_private_dir(util::parent_dir(*file));
    }
    util::ensure_private_dir(agent_claims_dir);

    // The logger cannot open a file in a missing folder, so the log folder is made
    // (owner-only) when file logging is on. A folder that already exists is the
    // user's and keeps its mode.
    if (log_to_file && !log_file_path.empty()) {
        std::string log_dir = util::parent_dir(log_file_path);
        if (!exists(log_dir)) util::ensure_private_dir(log_dir);
    }
}

void VelmorConfig::ensure_api_token() {
    if (!web_enabled || !api_token.empty()) return;
    ensure_secret(api_token, {"~/.velmor/api.token", "Generated dev API token at ",
                              " (paste into web Settings or sessionStorage)",
                              "Could not persist API token — set api_token in velmor.conf",
                              "Could not generate API token — set api_token in velmor.conf"});
}

void VelmorConfig::ensure_ipc_secret() {
    if (!ipc_auth_required || !ipc_secret.empty()) return;
    ensure_secret(ipc_secret, {"~/.velmor/ipc.secret", "Generated IPC secret at ", "",
                               "Could not persist IPC secret — set ipc_secret in velmor.conf",
                               "Could not generate IPC secret — set ipc_secret in velmor.conf"});
}

std::vector<std::string> VelmorConfig::parsed_agent_allowlist() const {
    // Entries are trimmed: "a, b" must admit b, not the name " b" no executable has.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= agent_allowlist.size()) {
        std::size_t comma = agent_allowlist.find(',', start);
        if (comma == std::string::npos) comma = agent_allowlist.size();
        std::string piece = agent_allowlist.substr(start, comma - start);
        const auto first = piece.find_first_not_of(" \t");
        if (first != std::string::npos) {
            piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
            out.push_back(util::expand_home(piece));
        }
        start = comma + 1;
    }
    return out;
}

}  // namespace velmor
