// Counts of records a store dropped to keep its file readable, reported in a
// throttled WARN whose every line gives the total since the line before: the
// sum over a run's lines is what was dropped. A count held back by the
// throttle is reported once its window has passed (asked at each save and by
// the daemon's tick) and, whatever the window, at shutdown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velmor {

class DropTally {
public:
    // Up to three kinds of record per store (the journal's sessions, file edits
    // and agent claims); a store of one kind uses the first.
    static constexpr std::size_t kKinds = 3;
    using Counts = std::array<std::uint64_t, kKinds>;
    static constexpr std::uint64_t kDefaultIntervalNs = 60ULL * 1'000'000'000ULL;

    explicit DropTally(std::uint64_t interval_ns = kDefaultIntervalNs) : interval_ns_(interval_ns) {}

    // Adds what one fit dropped at now_ns (a monotonic time). When a line is
    // due (the first drop, or the window since the last line has passed)
    // answers everything not yet reported, which then counts as reported.
    std::optional<Counts> add(const Counts& dropped, std::uint64_t now_ns);
    // Everything not yet reported, when there is some and its window has
    // passed, or at once when `now` is set (shutdown).
    std::optional<Counts> due(std::uint64_t now_ns, bool now = false);
    // Dropped since the tally was made, reported or not.
    Counts total() const;

    static std::uint64_t sum(const Counts& counts) { return counts[0] + counts[1] + counts[2]; }

private:
    std::optional<Counts> due_unlocked(std::uint64_t now_ns, bool now);

    const std::uint64_t interval_ns_;
    mutable std::mutex mutex_;
    bool reported_ = false;
    std::uint64_t last_report_ns_ = 0;
    Counts pending_{};
    Counts total_{};
};

}  // namespace velmor
