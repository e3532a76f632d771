// Records in the order of a 64-bit id, for a store whose new ids are nearly
// always the highest and whose lowest id leaves first (the belief store): a
// ring of (id, record) pairs in id order over records that never move. Adding
// the highest id and dropping or reusing the lowest take constant time and
// read no other record, where a balanced tree rewrote a path of cold nodes;
// an id that falls between (a restore) shifts the pairs after it. Records
// come a chunk at a time, and one that left is reused before another is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "intelligence/knowledge/record_chunks.h"

namespace velmor::intelligence {

template <typename Value>
class IdOrderedStore {
public:
    struct Entry {
        std::uint64_t first = 0;  // the id
        Value second{};
    };

    template <bool Const>
    class Iter {
    public:
        using Owner = std::conditional_t<Const, const IdOrderedStore, IdOrderedStore>;
        using Ref = std::conditional_t<Const, const Entry&, Entry&>;
        Iter(Owner* owner, std::size_t position) : owner_(owner), position_(position) {}
        Ref operator*() const { return *owner_->link(position_).entry; }
        auto* operator->() const { return &**this; }
        Iter& operator++() {
            ++position_;
            return *this;
        }
        bool operator==(const Iter& other) const { return position_ == other.position_; }
        std::size_t position() const { return position_; }

    private:
        Owner* owner_;
        std::size_t position_;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    IdOrderedStore() = default;
    IdOrderedStore(const IdOrderedStore&) = delete;
    IdOrderedStore& operator=(const IdOrderedStore&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    iterator find(std::uint64_t id) { return {this, position_of(id)}; }
    const_iterator find(std::uint64_t id) const { return {this, position_of(id)}; }
    std::size_t count(std::uint64_t id) const { return position_of(id) == size_ ? 0 : 1; }

    // A default value under `id`, which the store must not hold yet.
    Entry& insert(std::uint64_t id) {
        Entry* entry = new_entry();
        entry->first = id;
        if (size_ == ring_.size()) grow();
        std::size_t at = lower_bound(id);
        for (std::size_t k = size_; k > at; --k) link(k) = link(k - 1);
        link(at) = Link{id, entry};
        ++size_;
        return *entry;
    }
    // The lowest id's entry, its value as it was, filed under `id`, which is
    // higher than every id held.
    Entry& renumber_lowest_as_highest(std::uint64_t id) {
        Entry* entry = link(0).entry;
        head_ = (head_ + 1) & (ring_.size() - 1);
        link(size_ - 1) = Link{id, entry};
        entry->first = id;
        return *entry;
    }
    void erase(iterator it) {
        const std::size_t at = it.position();
        Entry* entry = link(at).entry;
        // Its buffers go now, not when the entry is next used.
        entry->second = Value{};
        free_.push_back(entry);
        if (at == 0) {
            head_ = (head_ + 1) & (ring_.size() - 1);
        } else {
            for (std::size_t k = at; k + 1 < size_; ++k) link(k) = link(k + 1);
        }
        --size_;
    }
    void clear() {
        std::vector<Link>().swap(ring_);
        entries_.clear();
        std::vector<Entry*>().swap(free_);
        head_ = size_ = 0;
    }

private:
    struct Link {
        std::uint64_t id = 0;  // copied, so a search reads the ring alone
        Entry* entry = nullptr;
    };
    Link& link(std::size_t position) { return ring_[(head_ + position) & (ring_.size() - 1)]; }
    const Link& link(std::size_t position) const { return ring_[(head_ + position) & (ring_.size() - 1)]; }

    std::size_t lower_bound(std::uint64_t id) const {
        std::size_t low = 0, high = size_;
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            if (link(mid).id < id) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    }
    // size_ when absent.
    std::size_t position_of(std::uint64_t id) const {
        const std::size_t at = lower_bound(id);
        return at < size_ && link(at).id == id ? at : size_;
    }
    void grow() {
        std::vector<Link> longer(ring_.empty() ? 16 : ring_.size() * 2);
        for (std::size_t k = 0; k < size_; ++k) longer[k] = link(k);
        ring_.swap(longer);
        head_ = 0;
    }
    Entry* new_entry() {
        if (!free_.empty()) {
            Entry* entry = free_.back();
            free_.pop_back();
            return entry;
        }
        return &entries_.emplace_back();
    }

    std::vector<Link> ring_;  // a power of two long, or empty
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    RecordChunks<Entry> entries_;
    std::vector<Entry*> free_;
};

}  // namespace velmor::intelligence
