// When the periodic scan may judge a claims-folder entry that is no valid claim
// yet: once it has been left alone a while, so a writer still filling it is not
// cut short. A modification time cannot be trusted alone (one set a year ahead
// would never pass), so each version of an entry also counts from when the scan
// first saw it. Folder thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmor {

class ClaimSettling {
public:
    static constexpr std::int64_t kSettleNs = 2'000'000'000LL;
    // Entries tracked at once; past it a new one waits (left) until room frees,
    // which it does as each tracked one settles or goes.
    static constexpr std::size_t kMaxTracked = 4096;

    // True once the entry `name`, last modified at mtime_ns, has not changed for
    // kSettleNs at now_ns (both wall-clock ns). Its change counts at the earlier
    // of its modification time and when this version of it was first seen.
    bool settled(const std::string& name, std::int64_t mtime_ns, std::int64_t now_ns);
    // Forgets an entry that was judged or went away.
    void forget(const std::string& name) { first_seen_.erase(name); }
    // Forgets every entry not in `present`: what one full scan of the folder listed.
    void keep_only(const std::vector<std::string>& present);
    std::size_t tracked() const { return first_seen_.size(); }

private:
    struct Seen {
        std::int64_t mtime_ns;
        std::int64_t first_seen_ns;
    };
    std::unordered_map<std::string, Seen> first_seen_;
};

}  // namespace velmor
