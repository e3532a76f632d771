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
#include <stdexcept>

#include "util/file_io.h"
#include "util/kept_aside.h"
#include "util/paths.h"

namespace velmor::wal {

std::string snapshot_seal_path(const std::string& snapshot_path) { return snapshot_path + ".seal"; }

namespace {

Hash seal_of(const Key& key, const std::string& file) {
    return hmac_sha256(key, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

}  // namespace

// Private from its first byte, synced, then renamed into place. The folder is
// not synced here: the snapshot's own rename in the same folder, right after,
// is followed by a folder sync that makes both names durable; should a crash
// come between, a seal that does not match only costs a rebuild from the log.
bool write_snapshot_seal(const std::string& snapshot_path, const Key& key, const std::string& file) {
    const Hash seal = seal_of(key, file);
    const std::string path = snapshot_seal_path(snapshot_path);
    const std::string tmp = path + ".tmp";
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, 0600) == 0 && util::write_all(fd, seal.data(), seal.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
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
    const std::string path = snapshot_seal_path(snapshot_path);
    // Never through a link, never blocking on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? SealCheck::MISSING : SealCheck::MISMATCH;
    struct stat st {};
    std::uint8_t stored[sizeof(Hash) + 1];
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = util::read_up_to(fd, stored, sizeof stored);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof(Hash))) return SealCheck::MISMATCH;
    return CRYPTO_memcmp(expected.data(), stored, sizeof(Hash)) == 0 ? SealCheck::MATCHES : SealCheck::MISMATCH;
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
