// Collector events for the builder benchmarks: a process table whose pids churn,
// most activity among a busy tenth; about 40% of events open a relation (often
// one seen before), 45% close a recent one, the rest are spawns and exits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collector/collector_event.h"

namespace velmor::bench {

// Each draw comes from one xorshift stream with a fixed seed, so two mixes fed the same timestamps
// yield the same events; a close is a copy of an earlier opening, and an exit hands its slot a
// fresh pid.
class EventMix {
public:
    static constexpr std::uint32_t kSlots = 3000;

    EventMix() {
        for (std::uint32_t s = 0; s < kSlots; ++s) slot_pid_.push_back(next_pid_++);
        for (std::uint32_t n = 0; n < 500; ++n) names_.push_back("proc_" + std::to_string(n));
    }

    VelmorEvent next(std::uint64_t t) {
        const std::uint64_t r = rng();
        // Cases by kind: 0–44 close a held opening, 45–47 exit, 48–57 spawn, 58–99 open another
        // relation; with nothing held, 0–44 fall through to the exit case.
        const unsigned kind = r % 100;
        VelmorEvent e;
        e.timestamp_ns = t;
        e.source = "simulation";
        if (kind < 45 && !open_.empty()) {
            const std::size_t recent = std::min<std::size_t>(open_.size(), 32);
            // Picks among the last 32 held; with 100 held and (r >> 16) % 32 == 5, at is 94.
            const std::size_t at = open_.size() - 1 - (r >> 16) % recent;
            e = open_[at];
            // Swap-remove keeps removal O(1) but reorders the tail, so "recent" is approximate.
            open_[at] = open_.back();
            open_.pop_back();
            e.timestamp_ns = t;
            e.is_close = true;
            return e;
        }
        if (kind < 48) {
            const std::uint32_t slot = static_cast<std::uint32_t>((r >> 8) % kSlots);
            e.is_exit = true;
            e.pid = slot_pid_[slot];
            e.process_name = name_of(e.pid);
            e.target_name = e.process_name;
            slot_pid_[slot] = next_pid_;
            // Pids wrap from 4,194,303 back to 300.
            next_pid_ = next_pid_ + 1 >= 4'194'304 ? 300 : next_pid_ + 1;
            return e;
        }
        // Four draws in five pick from the first 300 slots, the busy tenth.
        const std::uint32_t slot = static_cast<std::uint32_t>((r >> 8) % 5 != 0 ? (r >> 12) % (kSlots / 10)
                                                                                 : (r >> 12) % kSlots);
        e.pid = slot_pid_[slot];
        e.target_pid = slot_pid_[(slot + 1 + (r >> 32) % 8) % kSlots];
        e.process_name = name_of(e.pid);
        e.target_name = name_of(e.target_pid);
        // Half of the non-spawn draws take enum value 0, a quarter 1, a quarter 3.
        e.edge_type = kind < 58 ? EdgeType::SPAWNS
                                : static_cast<EdgeType>((r >> 40) % 2 == 0 ? 0 : ((r >> 41) % 2 ? 1 : 3));
        // Only four keys per kind, so the same relation recurs.
        const std::uint64_t key = (r >> 48) % 4;
        if (e.edge_type == EdgeType::BLOCKS) e.address = 0x1000 + key;
        if (e.edge_type == EdgeType::FEEDS) e.inode = 500 + key;
        if (e.edge_type == EdgeType::CONTENDS) {
            e.dev_major = 8;
            e.dev_minor = static_cast<std::uint32_t>(key);
        }
        // Openings beyond 200,000 held are never closed.
        if (e.edge_type != EdgeType::SPAWNS && open_.size() < 200'000) open_.push_back(e);
        return e;
    }

private:
    std::uint64_t rng() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    // A pid keeps its name while it lives: pid modulo 500.
    const std::string& name_of(std::uint32_t pid) const { return names_[pid % names_.size()]; }

    std::uint64_t s_ = 0x9E3779B97F4A7C15ULL;
    std::vector<std::uint32_t> slot_pid_;
    std::uint32_t next_pid_ = 300;
    std::vector<std::string> names_;
    std::vector<VelmorEvent> open_;
};

}  // namespace velmor::bench
