// The graph's edges by id: a standard hash map, whose order the snapshot and
// every reader that walks the edges follow, with an open-addressed index of
// the same ids beside it. A lookup through the map reads its bucket, the node
// before the edge's and then the edge's own, each a miss once the graph is
// larger than the cache; through the index it reads one slot and the edge,
// and the slot's address is known from the id alone, so a caller that looks
// up many edges reads their slots without one read waiting on another. The
// index holds the edges' addresses, which the map never moves; every change
// of the map goes through this class, which keeps the index in step, and the
// count of edges of each type, so that a reader that wants a count (the health
// verdict's BLOCKS total) never walks a million edges under the graph's lock.
// An edge's type is set before it is stored and never changed in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/flat_index.h"
#include "graph/graph_records.h"

namespace velmor {

class EdgeMap : private std::unordered_map<std::uint64_t, CausalEdge> {
    using Base = std::unordered_map<std::uint64_t, CausalEdge>;

public:
    using Base::const_iterator;
    using Base::const_local_iterator;
    using Base::iterator;
    using Base::key_type;
    using Base::local_iterator;
    using Base::mapped_type;
    using Base::size_type;
    using Base::value_type;

    EdgeMap() = default;
    EdgeMap(const EdgeMap& other) : Base(other), by_type_(other.by_type_) { rebuild_index(); }
    // Through a copy, so that a copy that fails half-way leaves this map and
    // its index as they were.
    EdgeMap& operator=(const EdgeMap& other) {
        if (this != &other) {
            EdgeMap copy(other);
            swap(copy);
        }
        return *this;
    }
    // A moved map keeps its nodes, so the index stays true.
    EdgeMap(EdgeMap&&) noexcept = default;
    EdgeMap& operator=(EdgeMap&&) noexcept = default;

    // ---- Reading: as the standard map. ----
    using Base::at;
    using Base::begin;
    using Base::bucket;
    using Base::bucket_count;
    using Base::bucket_size;
    using Base::cbegin;
    using Base::cend;
    using Base::contains;
    using Base::count;
    using Base::empty;
    using Base::end;
    using Base::find;
    using Base::size;

    // The edge of `id`, or null.
    const CausalEdge* find_edge(std::uint64_t id) const {
        if (index_size_ == 0) return nullptr;
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.edge == nullptr) return nullptr;
            if (s.id == id) return s.edge;
        }
    }
    CausalEdge* find_edge(std::uint64_t id) {
        return const_cast<CausalEdge*>(static_cast<const EdgeMap*>(this)->find_edge(id));
    }

    // Stored edges of one type.
    std::size_t count_of(EdgeType type) const {
        const auto i = static_cast<std::size_t>(type);
        return i < by_type_.size() ? by_type_[i] : 0;
    }

    // ---- Changing: the map, the index and the counts together. ----
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(std::uint64_t id, Args&&... args) {
        auto result = Base::try_emplace(id, std::forward<Args>(args)...);
        if (result.second) index_new(result.first);
        return result;
    }
    std::pair<iterator, bool> emplace(std::uint64_t id, CausalEdge edge) { return try_emplace(id, std::move(edge)); }
    template <typename M>
    std::pair<iterator, bool> insert_or_assign(std::uint64_t id, M&& edge) {
        auto found = Base::find(id);
        if (found != Base::end()) {
            count(found->second.type, -1);
            found->second = std::forward<M>(edge);
            count(found->second.type, +1);
            return {found, false};
        }
        auto result = Base::try_emplace(id, std::forward<M>(edge));
        index_new(result.first);
        return result;
    }
    size_type erase(std::uint64_t id) {
        auto it = Base::find(id);
        if (it == Base::end()) return 0;
        erase(const_iterator(it));
        return 1;
    }
    iterator erase(const_iterator it) {
        index_erase(it->first);
        count(it->second.type, -1);
        return Base::erase(it);
    }
    iterator erase(iterator it) { return erase(const_iterator(it)); }
    void clear() {
        Base::clear();
        std::vector<Slot>().swap(slots_);
        mask_ = 0;
        index_size_ = 0;
        by_type_.fill(0);
    }
    void swap(EdgeMap& other) noexcept {
        Base::swap(other);
        slots_.swap(other.slots_);
        std::swap(mask_, other.mask_);
        std::swap(index_size_, other.index_size_);
        by_type_.swap(other.by_type_);
    }
    void reserve(size_type n) { Base::reserve(n); }

private:
    struct Slot {
        std::uint64_t id = 0;
        CausalEdge* edge = nullptr;  // null: empty
    };

    // An edge the index could not take (no memory to grow it) leaves the map
    // again: the two never disagree.
    void index_new(iterator it) {
        try {
            index_insert(it->first, &it->second);
        } catch (...) {
            Base::erase(it);
            throw;
        }
        count(it->second.type, +1);
    }

    void count(EdgeType type, int change) {
        const auto i = static_cast<std::size_t>(type);
        if (i >= by_type_.size()) return;
        if (change > 0) {
            ++by_type_[i];
        } else if (by_type_[i] > 0) {
            --by_type_[i];
        }
    }

    static std::size_t home_in(std::uint64_t id, std::size_t mask) {
        return static_cast<std::size_t>(graph_detail::mix64(id)) & mask;
    }
    std::size_t home(std::uint64_t id) const { return home_in(id, mask_); }

    void index_insert(std::uint64_t id, CausalEdge* edge) {
        // At most three quarters full, as the graph's other open-addressed indexes.
        if ((index_size_ + 1) * 4 > slots_.size() * 3) grow();
        std::size_t i = home(id);
        while (slots_[i].edge != nullptr) i = (i + 1) & mask_;
        slots_[i] = Slot{id, edge};
        ++index_size_;
    }

    void index_erase(std::uint64_t id) {
        if (index_size_ == 0) return;
        std::size_t i = home(id);
        for (;; i = (i + 1) & mask_) {
            if (slots_[i].edge == nullptr) return;
            if (slots_[i].id == id) break;
        }
        const std::size_t hole = graph_detail::backward_shift(
            slots_, i, mask_, [this](const Slot& s) { return home(s.id); },
            [](const Slot& s) { return s.edge != nullptr; });
        slots_[hole] = Slot{};
        --index_size_;
    }

    // The larger table is filled before it replaces the old one, so a failed
    // allocation leaves the index as it was.
    void grow() {
        std::vector<Slot> bigger(slots_.empty() ? 16 : slots_.size() * 2);
        const std::size_t mask = bigger.size() - 1;
        for (const Slot& s : slots_) {
            if (s.edge == nullptr) continue;
            std::size_t i = home_in(s.id, mask);
            while (bigger[i].edge != nullptr) i = (i + 1) & mask;
            bigger[i] = s;
        }
        slots_.swap(bigger);
        mask_ = mask;
    }

    void rebuild_index() {
        std::vector<Slot>().swap(slots_);
        mask_ = 0;
        index_size_ = 0;
        for (auto& [id, edge] : static_cast<Base&>(*this)) index_insert(id, &edge);
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t index_size_ = 0;
    std::array<std::size_t, 4> by_type_{};
};

}  // namespace velmor
