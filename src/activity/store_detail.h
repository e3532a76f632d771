// What the journal's two halves share, the records and their file: the open
// session's id, the week's cut-off, and how lists are trimmed and ids kept
// unique.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "activity/keyed_hash.h"

namespace velmor::activity::store_detail {

// The id the open session shows wherever it is listed.
inline constexpr std::string_view kOpenId = "sess-active";

inline std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

template <class T, class Time>
void keep_newest(std::vector<T>& list, std::size_t max, Time time) {
    if (list.size() <= max) return;
    std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return time(a) > time(b); });
    list.resize(max);
}

// `base` when it is free, else a free one of base-2, base-3, … Each base
// remembers where its last search ended, so n records given one base cost n
// probes in all, not n²/2 (a file or an import of records that share one time
// would otherwise take hours). From there the search doubles its step until
// it meets a free suffix, then halves back to the first free one after a
// taken one: a run of k taken suffixes costs about 2·log2 k probes, not k,
// and where the taken ones run unbroken from the hint that is the first free
// one. A hint only saves probing: one that is forgotten, or whose id was
// taken since, costs a longer search, never a repeated id.
class SuffixHints {
public:
    // At most max_bases bases are remembered (0: all of them, for a pass that
    // ends soon and whose bases are bounded by its own records, such as a
    // load or an import); past that the hints start again.
    explicit SuffixHints(std::size_t max_bases = 0) : max_bases_(max_bases) {}

    // `base_taken`: the caller knows already that a record holds the base.
    template <class Taken>
    std::string free_id(const std::string& base, Taken taken, bool base_taken = false) {
        if (!base_taken && !taken(base)) return base;
        if (max_bases_ != 0 && next_.size() >= max_bases_) next_.clear();
        std::uint64_t& next = next_.try_emplace(base, 2).first->second;
        const auto id = [&](std::uint64_t suffix) { return base + "-" + std::to_string(suffix); };
        std::string found = id(next);
        if (taken(found)) {
            // next is taken; find a free one above it, then the first free
            // one above the last taken one met.
            std::uint64_t low = next, high = next, step = 1;
            for (;;) {
                high = low + step;
                found = id(high);
                if (!taken(found)) break;
                low = high;
                if (step < (std::uint64_t{1} << 32)) step *= 2;
            }
            while (high - low > 1) {
                const std::uint64_t mid = low + (high - low) / 2;
                std::string candidate = id(mid);
                if (taken(candidate)) {
                    low = mid;
                } else {
                    high = mid;
                    found = std::move(candidate);
                }
            }
            next = high;
        }
        ++next;
        return found;
    }
    void clear() { next_.clear(); }

private:
    std::size_t max_bases_;
    std::unordered_map<std::string, std::uint64_t, KeyedHash> next_;
};

}  // namespace velmor::activity::store_detail
