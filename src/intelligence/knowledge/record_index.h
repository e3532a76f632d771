// An open-addressed index of records by a 64-bit hash of their key: what
// the world model finds its entities by, and the belief engine its subjects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/flat_index.h"

namespace velmor::intelligence {

// An index over records: open addressing on a power-of-two array of
// (hash, record) pairs, at most 3/4 full, with backward-shift erasure.
// A slot is 16 bytes, so a probe mostly reads one cache line and the
// record itself only on a full hash match; an entry is erased by its
// record, so removal never compares keys.
template <typename Record>
class RecordIndex {
public:
    std::size_t size() const { return size_; }
    // The first record under `hash` that `match` accepts.
    template <typename Match>
    Record* find(std::uint64_t hash, Match match) const {
        if (size_ == 0) return nullptr;
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.record == nullptr) return nullptr;
            if (s.hash == hash && match(*s.record)) return s.record;
        }
    }
    void prefetch(std::uint64_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
    }
    // Starts loading the records filed under `hash`, without reading them.
    void prefetch_records(std::uint64_t hash) const {
        if (size_ == 0) return;
        for (std::size_t i = hash & mask_; slots_[i].record != nullptr; i = (i + 1) & mask_) {
            if (slots_[i].hash == hash) __builtin_prefetch(slots_[i].record);
        }
    }
    void insert(std::uint64_t hash, Record* record);
    void erase(std::uint64_t hash, const Record* record);
    void clear();

private:
    struct Slot {
        std::uint64_t hash = 0;
        Record* record = nullptr;  // null: empty
    };
    void grow();
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

template <typename Record>
void RecordIndex<Record>::insert(std::uint64_t hash, Record* record) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    std::size_t i = hash & mask_;
    while (slots_[i].record != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{hash, record};
    ++size_;
}

template <typename Record>
void RecordIndex<Record>::erase(std::uint64_t hash, const Record* record) {
    if (size_ == 0) return;
    std::size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
        if (slots_[i].record == nullptr) return;
        if (slots_[i].record == record) break;
    }
    const std::size_t hole = graph_detail::backward_shift(
        slots_, i, mask_, [this](const Slot& s) { return s.hash & mask_; },
        [](const Slot& s) { return s.record != nullptr; });
    slots_[hole] = Slot{};
    --size_;
}

template <typename Record>
void RecordIndex<Record>::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    mask_ = 0;
    size_ = 0;
}

template <typename Record>
void RecordIndex<Record>::grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.record == nullptr) continue;
        std::size_t i = s.hash & mask_;
        while (slots_[i].record != nullptr) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

}  // namespace velmor::intelligence
