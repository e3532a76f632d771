// A small open-addressing hash map for the graph's private indexes: entries sit
// inline in one array (no node per entry, no allocation per insert), so a lookup
// touches one or two cache lines and growing reads the old array front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmor::graph_detail {

// Final mixer of a 64-bit value (all input bits reach all output bits).
inline std::uint64_t mix64(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
}

// Backward-shift deletion for linear probing over a power-of-two table of
// `slots`: with slot `hole` just vacated, each later entry of its run whose
// home lies at or before the hole (cyclically) moves into it, so no probe
// ever stops early and no tombstone is left. Returns the slot left vacant,
// which the caller empties.
template <class Slot, class Home, class Used>
std::size_t backward_shift(std::vector<Slot>& slots, std::size_t hole, std::size_t mask, Home home, Used used) {
    for (std::size_t j = (hole + 1) & mask; used(slots[j]); j = (j + 1) & mask) {
        const std::size_t h = home(slots[j]);
        const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
        if (movable) {
            slots[hole] = std::move(slots[j]);
            hole = j;
        }
    }
    return hole;
}

// Linear probing over a power-of-two table, at most 3/4 full; erasing shifts the
// following entries back, so there are no tombstones and probes stay short.
// Key and Value must be default-constructible and movable.
template <class Key, class Value, class Hash>
class FlatMap {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void clear() {
        slots_.clear();
        slots_.shrink_to_fit();
        size_ = 0;
    }

    const Value* find(const Key& key) const {
        if (size_ == 0) return nullptr;
        for (std::size_t i = home(key);; i = (i + 1) & mask()) {
            const Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == key) return &s.value;
        }
    }
    Value* find(const Key& key) { return const_cast<Value*>(static_cast<const FlatMap*>(this)->find(key)); }
    // Starts loading the slot where a probe for `key` begins (both of its
    // lines when it straddles two).
    void prefetch(const Key& key) const {
        if (slots_.empty()) return;
        const char* slot = reinterpret_cast<const char*>(&slots_[home(key)]);
        __builtin_prefetch(slot);
        __builtin_prefetch(slot + sizeof(Slot) - 1);
    }

    // The value of `key`, default-constructed when it was absent; second is true
    // when it was inserted.
    std::pair<Value*, bool> try_emplace(const Key& key) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        std::size_t i = home(key);
        for (;; i = (i + 1) & mask()) {
            Slot& s = slots_[i];
            if (!s.used) break;
            if (s.key == key) return {&s.value, false};
        }
        Slot& s = slots_[i];
        s.used = true;
        s.key = key;
        s.value = Value();
        ++size_;
        return {&s.value, true};
    }

    bool erase(const Key& key) {
        if (size_ == 0) return false;
        std::size_t i = home(key);
        for (;; i = (i + 1) & mask()) {
            if (!slots_[i].used) return false;
            if (slots_[i].key == key) break;
        }
        const std::size_t hole = backward_shift(
            slots_, i, mask(), [this](const Slot& s) { return home(s.key); }, [](const Slot& s) { return s.used; });
        slots_[hole].used = false;
        slots_[hole].key = Key();
        slots_[hole].value = Value();
        --size_;
        return true;
    }

private:
    struct Slot {
        Key key{};
        Value value{};
        bool used = false;
    };

    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(const Key& key) const { return static_cast<std::size_t>(Hash{}(key)) & mask(); }

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.resize(old.empty() ? 16 : old.size() * 2);
        for (Slot& s : old) {
            if (!s.used) continue;
            std::size_t i = home(s.key);
            while (slots_[i].used) i = (i + 1) & mask();
            slots_[i].used = true;
            slots_[i].key = std::move(s.key);
            slots_[i].value = std::move(s.value);
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace velmor::graph_detail
