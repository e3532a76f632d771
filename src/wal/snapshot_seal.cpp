// The snapshot seal file; see snapshot_seal.h.
#include "wal/snapshot_seal.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <vector>

#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/kept_aside.h"
#include "util/paths.h"

namespace velmor::wal {

std::string snapshot_seal_path(const std::string& snapshot_path) { return snapshot_path + ".seal"; }

namespace {

Hash seal_of(const Key& key, const std::string& file) {
    return hmac_sha256(key, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

// What the seal file holds: its seals, or none when it is missing (`missing`
// set), unreadable, or of no seal file's size. Never through a link, never
// blocking on a FIFO.
std::vector<Hash> read_seals(const std::string& snapshot_path, bool* missing = nullptr) {
    const std::string path = snapshot_seal_path(snapshot_path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (missing != nullptr) *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) return {};
    struct stat st {};
    std::uint8_t stored[kMaxSeals * sizeof(Hash) + 1];
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = util::read_up_to(fd, stored, sizeof stored);
    ::close(fd);
    if (got <= 0 || got % static_cast<ssize_t>(sizeof(Hash)) != 0 ||
        got > static_cast<ssize_t>(kMaxSeals * sizeof(Hash)))
        return {};
    std::vector<Hash> seals(static_cast<std::size_t>(got) / sizeof(Hash));
    for (std::size_t i = 0; i < seals.size(); ++i) std::memcpy(seals[i].data(), stored + i * sizeof(Hash), sizeof(Hash));
    return seals;
}

// Replaces the seal file by `seals`: private from its first byte, synced,
// renamed into place, and the folder synced when `sync_folder` (false when
// that fails). `step` names the rename for the write-step seam.
bool replace_seal_file(const std::string& snapshot_path, const std::vector<Hash>& seals, bool sync_folder,
                       const char* step) {
    const std::string path = snapshot_seal_path(snapshot_path);
    const std::string tmp = path + ".tmp";
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    for (const Hash& seal : seals) ok = ok && util::write_all(fd, seal.data(), seal.size());
    ok = ok && util::sync_file(fd);
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    util::write_step(step);
    if (!sync_folder) return true;
    if (!util::sync_directory(util::parent_dir(path))) return false;
    util::write_step("seal folder synced");
    return true;
}

// The seal of the file now at `path`, read a piece at a time; none when it
// cannot be read.
std::optional<Hash> seal_of_file_at(const std::string& path, const Key& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<Hash> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        SealHasher hasher(key);
        std::vector<std::uint8_t> chunk(1 << 20);
        ssize_t n = 0;
        while ((n = ::read(fd, chunk.data(), chunk.size())) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) hasher.update(chunk.data(), static_cast<std::size_t>(n));
        }
        if (n == 0) out = hasher.finish();
    }
    ::close(fd);
    return out;
}

}  // namespace

bool write_snapshot_seal(const std::string& snapshot_path, const Key& key, const std::string& file) {
    return replace_seal_file(snapshot_path, {seal_of(key, file)}, true, "seal renamed");
}

SnapshotSealWriter::SnapshotSealWriter(std::string snapshot_path, const Key& key)
    : snapshot_path_(std::move(snapshot_path)), key_(key) {}

SnapshotSealWriter::~SnapshotSealWriter() {
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(seal_.data(), seal_.size());
}

bool SnapshotSealWriter::seal_before_install(const std::string& file) {
    seal_ = seal_of(key_, file);
    std::vector<Hash> seals{seal_};
    std::vector<Hash> held = read_seals(snapshot_path_);
    if (held.size() == 1) {
        // A completed write left it: it is the seal of the snapshot in place.
        seals.push_back(held.front());
    } else if (held.size() > 1) {
        // A write stopped between its steps: only the seal of the snapshot
        // that did end up in place is worth keeping. One that cannot be read
        // keeps the newest held seal, as a write that stopped early leaves it.
        const std::optional<Hash> in_place = seal_of_file_at(snapshot_path_, key_);
        const Hash keep = in_place ? *in_place : held.front();
        for (const Hash& h : held) {
            if (CRYPTO_memcmp(h.data(), keep.data(), sizeof(Hash)) == 0) {
                seals.push_back(h);
                break;
            }
        }
    }
    // Synced here; its name is made durable by the folder sync the snapshot
    // writer runs before its own rename (the two share the folder), so a power
    // loss never keeps the new snapshot's name and loses this file's. Synced
    // there rather than here, the folder's sync never waits on the snapshot's
    // data still being written beside it.
    sealed_ = replace_seal_file(snapshot_path_, seals, false, "both seals renamed");
    return sealed_;
}

bool SnapshotSealWriter::settle() {
    if (!sealed_) return false;
    // The folder is not synced: should this rename be lost, the file holds
    // both seals again, which the snapshot in place still matches.
    return replace_seal_file(snapshot_path_, {seal_}, false, "new seal alone renamed");
}

// HMAC-SHA256 (RFC 2104) as hmac_sha256 computes it: the 32-byte key, shorter
// than the block, padded with zeros.
struct SealHasher::State {
    EVP_MD_CTX* inner = nullptr;
    std::uint8_t opad[64];
};

SealHasher::SealHasher(const Key& key) : state_(new State) {
    static_assert(kKeySize <= sizeof(State::opad));
    std::uint8_t ipad[sizeof(State::opad)];
    std::memset(ipad, 0x36, sizeof ipad);
    std::memset(state_->opad, 0x5c, sizeof state_->opad);
    for (std::size_t i = 0; i < key.size(); ++i) {
        ipad[i] ^= key[i];
        state_->opad[i] ^= key[i];
    }
    state_->inner = EVP_MD_CTX_new();
    const bool ok = state_->inner != nullptr && EVP_DigestInit_ex(state_->inner, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(state_->inner, ipad, sizeof ipad) == 1;
    OPENSSL_cleanse(ipad, sizeof ipad);
    if (!ok) {
        EVP_MD_CTX_free(state_->inner);
        OPENSSL_cleanse(state_->opad, sizeof state_->opad);
        delete state_;
        throw std::runtime_error("SHA-256 unavailable");
    }
}

SealHasher::~SealHasher() {
    EVP_MD_CTX_free(state_->inner);
    OPENSSL_cleanse(state_->opad, sizeof state_->opad);
    delete state_;
}

void SealHasher::update(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(state_->inner, data, size) != 1) throw std::runtime_error("SHA-256 unavailable");
}

Hash SealHasher::finish() {
    Hash inner{}, out{};
    EVP_MD_CTX* outer = EVP_MD_CTX_new();
    const bool ok = outer != nullptr && EVP_DigestFinal_ex(state_->inner, inner.data(), nullptr) == 1 &&
                    EVP_DigestInit_ex(outer, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(outer, state_->opad, sizeof state_->opad) == 1 &&
                    EVP_DigestUpdate(outer, inner.data(), inner.size()) == 1 &&
                    EVP_DigestFinal_ex(outer, out.data(), nullptr) == 1;
    EVP_MD_CTX_free(outer);
    if (!ok) throw std::runtime_error("SHA-256 unavailable");
    return out;
}

SealCheck check_snapshot_seal(const std::string& snapshot_path, const Key& key, const std::string& file) {
    return check_snapshot_seal(snapshot_path, seal_of(key, file));
}

SealCheck check_snapshot_seal(const std::string& snapshot_path, const Hash& expected) {
    bool missing = false;
    const std::vector<Hash> seals = read_seals(snapshot_path, &missing);
    if (missing) return SealCheck::MISSING;
    // Every seal is compared, in constant time, whichever matches.
    bool matches = false;
    for (const Hash& seal : seals) matches |= CRYPTO_memcmp(expected.data(), seal.data(), sizeof(Hash)) == 0;
    return matches ? SealCheck::MATCHES : SealCheck::MISMATCH;
}

std::string keep_snapshot_aside(const std::string& snapshot_path, std::uint64_t wall_ns, const char* kind) {
    const std::string base = snapshot_path + kind;
    const std::string aside = util::rename_aside(snapshot_path, base, wall_ns);
    if (aside.empty()) return aside;
    // The seal goes with it; a missing one is part of the evidence.
    (void)::renameat2(AT_FDCWD, snapshot_seal_path(snapshot_path).c_str(), AT_FDCWD,
                      snapshot_seal_path(aside).c_str(), RENAME_NOREPLACE);
    (void)util::sync_directory(util::parent_dir(snapshot_path));
    // A snapshot refused at every start must not fill the disk.
    (void)util::prune_kept_aside(base, "Daemon", {".seal"});
    return aside;
}

}  // namespace velmor::wal
