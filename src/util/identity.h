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

    // Reads the identifier; empty when the file is missing or unusable. A file
    // that holds no key (truncated, garbage, another shape) or a value that is
    // not a 36-character UUID, and a link, FIFO, device or oversized file in
    // its place, is kept aside as "<path>.bad-<UTC>" with a WARN (the link itself, never
    // what it points to), so the new identity that replaces it loses nothing;
    // should that rename fail, no save replaces the file. A file that cannot be
    // held in memory is kept aside so too, with an ERROR.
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
    void load_locked();
    void save_locked() const;
    // Moves the file to "<path>.bad-<UTC>" with one WARN: "<problem>; kept as ...".
    void set_aside_locked(const std::string& problem);

    const std::string path_;
    mutable std::mutex mutex_;
    std::string local_id_;
    // The unusable file is still in place: nothing is saved over it.
    bool held_back_ = false;
};

}  // namespace velmor::identity
