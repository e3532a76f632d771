// The key stores behind IHmacKeyProvider: a private key file, and the keychain
// provider, which on Linux (no keychain) serves the key file at the default path.
#pragma once

#include <memory>
#include <string>

#include "wal/hmac_key_provider.h"

namespace velmor::wal {

// Whether a provider may create a missing key. `verify` only reads.
enum class KeyAccess { CREATE_IF_MISSING, READ_ONLY };

class FileKeyProvider final : public IHmacKeyProvider {
public:
    // An empty path is replaced by default_key_path().
    explicit FileKeyProvider(std::string path, KeyAccess access = KeyAccess::CREATE_IF_MISSING);

    // VELMOR_HMAC_KEY when set (even empty), else "~/.config/velmor/hmac.key"
    // with the home folder from HOME or the password database; never a shared
    // temporary folder (without any home the key cannot be created).
    static std::string default_key_path();

    // A missing file is created with a fresh key (CREATE_IF_MISSING). A file that
    // is not a regular file, is open to group or others, or is not exactly 32
    // bytes is never replaced: that would orphan every earlier checkpoint. It is
    // logged at ERROR and get_key throws until someone fixes it.
    Key get_key() override;
    // The key file is there (whatever state it is in).
    bool has_key() override;

    // Creates the key file (which must not exist yet) with a new key.
    Key generate_and_store();

    const std::string& key_path() const { return key_path_; }

private:
    std::string key_path_;
    KeyAccess access_;
};

// The keychain's place on this platform: the key file at the default path.
class MacOSKeychainProvider final : public IHmacKeyProvider {
public:
    explicit MacOSKeychainProvider(KeyAccess access = KeyAccess::CREATE_IF_MISSING) : access_(access) {}
    Key get_key() override;
    bool has_key() override;
    Key generate_and_store();

private:
    KeyAccess access_;
};

// A FileKeyProvider on default_key_path() when VELMOR_HMAC_KEY is set, else the
// keychain provider.
std::unique_ptr<IHmacKeyProvider> make_hmac_key_provider(KeyAccess access = KeyAccess::CREATE_IF_MISSING);

// Drops the process-wide key cache (for tests that swap key files under one path).
void reset_key_cache_for_tests();

}  // namespace velmor::wal
