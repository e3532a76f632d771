// This installation's stable random identifier: a version-4 UUID kept in
// "~/.velmor/identity.json". Built once by the daemon; the web layer reads it and
// may replace it from its worker threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace velmor::identity {

class LocalIdentity {
public:
    // "$HOME/.velmor/identity.json", with the home folder found as "~" expansion
    // finds it (HOME, else the password database); never a shared temporary folder.
    static std::string default_path();

    // The file holds one short line; anything larger is not ours.
    static constexpr std::uint64_t kMaxFileBytes = 64 * 1024;

    explicit LocalIdentity(std::string path);

    // Reads the identifier; empty when the file is missing, holds no key, or the
    // value is not a 36-character UUID (then with a WARN). A link, FIFO, device
    // or oversized file in its place is not read: it is kept aside as
    // "<path>.bad" with a WARN, and a new identity replaces it.
    void load();
    void save() const;
    // Loads; when there is none, creates, saves and logs.
    void ensure();
    // Replaces the identifier with a new one, saves and logs.
    void reset();

    std::string local_id() const;
    const std::string& path() const { return path_; }

    // True for the hyphenated 8-4-4-4-12 form in lower-case hexadecimal.
    static bool is_uuid_text(const std::string& text);

private:
    void save_locked() const;

    const std::string path_;
    mutable std::mutex mutex_;
    std::string local_id_;
};

}  // namespace velmor::identity
