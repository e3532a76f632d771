// First-seen times of claims-folder entries left to settle; see claim_settling.h.
#include "claims/claim_settling.h"

#include <algorithm>
#include <unordered_set>

namespace velmor {

bool ClaimSettling::settled(const std::string& name, std::int64_t mtime_ns, std::int64_t now_ns) {
    const std::int64_t settled_before = now_ns - kSettleNs;
    if (mtime_ns <= settled_before) {
        first_seen_.erase(name);
        return true;
    }
    auto it = first_seen_.find(name);
    if (it == first_seen_.end() || it->second.mtime_ns != mtime_ns) {
        // A new version: rewritten since it was last seen, so its time starts again.
        if (it == first_seen_.end()) {
            if (first_seen_.size() >= kMaxTracked) return false;
            it = first_seen_.emplace(name, Seen{mtime_ns, now_ns}).first;
        } else {
            it->second = Seen{mtime_ns, now_ns};
        }
    }
    if (std::min(mtime_ns, it->second.first_seen_ns) > settled_before) return false;
    first_seen_.erase(it);
    return true;
}

void ClaimSettling::keep_only(const std::vector<std::string>& present) {
    if (first_seen_.empty()) return;
    const std::unordered_set<std::string> listed(present.begin(), present.end());
    for (auto it = first_seen_.begin(); it != first_seen_.end();) {
        it = listed.count(it->first) != 0 ? std::next(it) : first_seen_.erase(it);
    }
}

}  // namespace velmor
