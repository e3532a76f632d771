// Guards for figures that come from callers, files or arithmetic near the ends
// of their ranges: a non-finite value never reaches stored state, a share stays
// in [0, 1], and a sum of times stops at the largest value instead of wrapping
// into the past.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmor::util {

template <class T>
T finite_or_zero(T v) {
    return std::isfinite(v) ? v : T(0);
}

// NaN gives 0 rather than slipping through the comparisons.
template <class T>
T clamp_unit(T v) {
    return v > T(0) ? std::min(v, T(1)) : T(0);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace velmor::util
