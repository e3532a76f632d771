// What the journal's two halves share, the records and their file: the open
// session's id, the week's cut-off, and how lists are trimmed and ids kept
// unique.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// `base` when it is free, else the first free one of base-2, base-3, …
template <class Taken>
std::string free_id(const std::string& base, Taken taken) {
    if (!taken(base)) return base;
    for (std::uint64_t k = 2;; ++k) {
        std::string id = base + "-" + std::to_string(k);
        if (!taken(id)) return id;
    }
}

}  // namespace velmor::activity::store_detail
