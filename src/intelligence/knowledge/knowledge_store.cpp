// The knowledge store in memory: ids, indexes, confidence history, queries and
// provenance traces. Items are kept in id order so that the lowest ids leave
// first once the store is full and the file lists them in a stable order.
#include "intelligence/knowledge/knowledge_store.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace velmor::intelligence {

namespace store_detail {

void trim_history(std::vector<KnowledgeItem::ConfidenceSnapshot>& history) {
    // The first snapshot tells where the item started; the newest ones how it moved lately.
    if (history.size() <= KnowledgeStore::kMaxHistorySnapshots) return;
    // With a cap of 16, a history of 18 gives an excess of 2: snapshots 1 and 2 go, leaving
    // snapshot 0 and the 15 newest.
    const std::size_t excess = history.size() - KnowledgeStore::kMaxHistorySnapshots;
    history.erase(history.begin() + 1, history.begin() + 1 + static_cast<std::ptrdiff_t>(excess));
}

// Writes the fraction as a percentage with one decimal and no sign, so 0.8734 becomes "87.3";
// callers add the "%". A value whose fixed form does not fit the 64-byte buffer is written as
// "0.0".
void append_percent(std::string& out, double fraction) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, fraction * 100.0, std::chars_format::fixed, 1);
    if (res.ec == std::errc()) {
        out.append(buf, res.ptr);
    } else {
        out += "0.0";
    }
}

}  // namespace store_detail

// Appends in O(1) when the id is at least the last live id, so equal ids are kept. Otherwise it
// inserts after any equal ids in the live part: live [3, 7] plus 5 gives [3, 5, 7], with last_
// still 7. An empty list takes the fast path whatever its stale last_.
void KnowledgeStore::AscendingIds::add(std::uint64_t id) {
    if (empty() || last_ <= id) {
        ids_.push_back(id);
        last_ = id;
        return;
    }
    ids_.insert(std::upper_bound(ids_.begin() + static_cast<std::ptrdiff_t>(head_), ids_.end(), id), id);
}

void KnowledgeStore::AscendingIds::remove(std::uint64_t id) {
    // Eviction always lands here, since the evicted id is the lowest in every list that holds it;
    // head_ steps past each copy instead of shifting the vector.
    if (!empty() && ids_[head_] == id) {
        while (!empty() && ids_[head_] == id) ++head_;
        // The ids that left are dropped once they are half the list, so the
        // list never holds more than twice its live ids.
        if (empty()) {
            ids_.clear();
            head_ = 0;
        } else if (head_ * 2 >= ids_.size()) {
            ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return;
    }
    // Any other id is found by binary search over the live part only and erased with all its
    // copies; an absent id erases nothing.
    const auto from = ids_.begin() + static_cast<std::ptrdiff_t>(head_);
    const auto [first, last] = std::equal_range(from, ids_.end(), id);
    ids_.erase(first, last);
    // The erased ids may have included the highest, so last_ is read back from the vector.
    if (!empty()) last_ = ids_.back();
}

KnowledgeStore::KnowledgeStore(const util::Clock& clock, std::size_t max_items, std::uint64_t max_file_bytes)
    : clock_(clock), max_items_(max_items), max_file_bytes_(max_file_bytes) {}

// Under the exclusive lock, stamps and numbers the item, inserts it, trims the store back to its
// cap, then starts loads for the evictions of later stores.
std::uint64_t KnowledgeStore::store(KnowledgeItem item) {
    std::unique_lock lock(mutex_);
    // Any id the caller set is replaced; ids come from next_id_, one per call.
    item.id = next_id_++;
    if (item.created_at_ns == 0) item.created_at_ns = clock_.now_ns();
    if (item.updated_at_ns == 0) item.updated_at_ns = item.created_at_ns;
    // A caller-supplied history is kept (then trimmed). Otherwise the first snapshot, marked
    // "initial", records the starting confidence at the creation stamp.
    if (item.confidence_history.empty()) {
        item.confidence_history.push_back({item.confidence, item.uncertainty, item.created_at_ns, "initial"});
    }
    const std::uint64_t id = item.id;
    insert_locked(std::move(item));
    // insert_locked already reuses the lowest entry when full, so this loop removes items only
    // when more than max_items_ remain. With a cap of 0, for example, the new item leaves at once
    // while its id is still returned.
    evict_lowest_locked();
    prefetch_next_evictions_locked();
    return id;
}

// The length is checked first, then each part and both bars in place. For subject "a", predicate
// "is" and object "b", the key must be 6 long with bars at 1 and 4: "a|is|b".
bool KnowledgeStore::has_natural_key(const KnowledgeItem& item, std::string_view key) {
    const std::size_t s = item.subject.size();
    const std::size_t p = item.predicate.size();
    if (key.size() != s + p + item.object.size() + 2) return false;
    return key.compare(0, s, item.subject) == 0 && key[s] == '|' && key.compare(s + 1, p, item.predicate) == 0 &&
           key[s + 1 + p] == '|' && key.substr(s + p + 2) == item.object;
}

void KnowledgeStore::insert_locked(KnowledgeItem item) {
    store_detail::trim_history(item.confidence_history);
    const std::string key = item.get_natural_key();
    const std::uint64_t hash = key_hash(key);
    // The new item's slots lie anywhere in tables as large as the store:
    // they load while the lowest item leaves.
    natural_key_index_.prefetch(hash);
    for (std::uint64_t cited : item.evidence_ids) dependents_index_.prefetch(cited);
    ItemEntry* entry;
    if (max_items_ > 0 && items_.size() >= max_items_) {
        // The new id is above every id held, so evicting the lowest first
        // leaves the same store and indexes as evicting it after, and its
        // entry and buffers serve the new item.
        unindex_locked(*items_.begin());
        entry = &items_.renumber_lowest_as_highest(item.id);
    } else {
        entry = &items_.insert(item.id);
    }
    entry->second.item = std::move(item);
    index_locked(*entry, key, hash);
}

// A later item with the same natural key takes over the slot. The earlier item keeps its entry,
// type and dependents entries, but get_by_natural_key finds only the newer one. The lambda
// compares full keys, so two keys that share a hash stay apart.
void KnowledgeStore::name_by_key_locked(ItemEntry& entry, std::string_view key, std::uint64_t hash) {
    // The hash is kept on the entry so that unindex_locked and the prefetch reach the slot without
    // rebuilding the key string.
    entry.second.key_hash = hash;
    ItemEntry* named =
        natural_key_index_.find(hash, [key](const ItemEntry& e) { return has_natural_key(e.second.item, key); });
    if (named) natural_key_index_.erase(hash, named);
    natural_key_index_.insert(hash, &entry);
}

void KnowledgeStore::index_locked(ItemEntry& entry, std::string_view key, std::uint64_t hash) {
    name_by_key_locked(entry, key, hash);
    const KnowledgeItem& item = entry.second.item;
    type_index_[item.type].add(entry.first);
    // try_emplace makes a list even for a cited id that no held item has; the list leaves once its
    // last citing item is unindexed.
    for (std::uint64_t cited : item.evidence_ids) dependents_index_.try_emplace(cited).first->add(entry.first);
}

void KnowledgeStore::merge_locked(std::vector<KnowledgeItem> incoming) {
    // Each natural key names one held item; which ones is all of the key
    // index that survives the rebuild.
    struct Held {
        StoredItem stored;
        bool named = false;
    };
    // items_ iterates in ascending id order, so held comes out sorted, which the merge below
    // relies on.
    std::vector<Held> held;
    held.reserve(items_.size());
    for (ItemEntry& entry : items_) {
        // An entry is named only when its hash's slot points at this very entry; an item whose key
        // a later item took over is not.
        const bool named = natural_key_index_.find(entry.second.key_hash, [&entry](const ItemEntry& e) {
            return &e == &entry;
        }) != nullptr;
        held.push_back({std::move(entry.second), named});
    }
    items_.clear();
    natural_key_index_.clear();
    type_index_.clear();
    dependents_index_.clear();

    // Sorting indices rather than the items keeps each item's position in the document, which the
    // naming pass needs.
    std::vector<std::size_t> order(incoming.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&incoming](std::size_t a, std::size_t b) { return incoming[a].id < incoming[b].id; });
    std::vector<ItemEntry*> placed(incoming.size());
    std::size_t h = 0;
    std::size_t n = 0;
    while (h < held.size() || n < order.size()) {
        ItemEntry* entry;
        // Two-way merge by id: the held item goes first when the incoming ones are used up or its
        // id is lower; on equal ids the incoming item goes first.
        if (n == order.size() || (h < held.size() && held[h].stored.item.id < incoming[order[n]].id)) {
            entry = &items_.insert(held[h].stored.item.id);
            entry->second = std::move(held[h].stored);
            // Only named held items get their slot back, and no key comparison is needed because
            // each key had one named entry.
            if (held[h].named) natural_key_index_.insert(entry->second.key_hash, entry);
            ++h;
        } else {
            KnowledgeItem& item = incoming[order[n]];
            store_detail::trim_history(item.confidence_history);
            entry = &items_.insert(item.id);
            entry->second.item = std::move(item);
            // placed is indexed by the item's position in the document, not by its id.
            placed[order[n]] = entry;
            ++n;
        }
        // Ascending ids: every list below grows at its end.
        const KnowledgeItem& item = entry->second.item;
        type_index_[item.type].add(entry->first);
        for (std::uint64_t cited : item.evidence_ids) dependents_index_.try_emplace(cited).first->add(entry->first);
    }
    // Naming follows document order, and name_by_key_locked displaces whatever entry holds the
    // key. So a later element beats an earlier one with the same key, and either beats a held item
    // with it; this pass also sets each incoming entry's key_hash.
    for (ItemEntry* entry : placed) {
        const std::string key = entry->second.item.get_natural_key();
        name_by_key_locked(*entry, key, key_hash(key));
    }
}

void KnowledgeStore::unindex_locked(const ItemEntry& entry) {
    const KnowledgeItem& item = entry.second.item;
    const std::uint64_t id = entry.first;
    // Only the slot that points at this entry goes: a later item with the same
    // key keeps its own.
    natural_key_index_.erase(entry.second.key_hash, &entry);
    auto typed = type_index_.find(item.type);
    if (typed != type_index_.end()) {
        typed->second.remove(id);
        // An emptied type list is dropped, so query's lookup of a type that no item has returns at
        // once.
        if (typed->second.empty()) type_index_.erase(typed);
    }
    for (std::uint64_t cited : item.evidence_ids) {
        AscendingIds* deps = dependents_index_.find(cited);
        if (deps == nullptr) continue;
        deps->remove(id);
        // Likewise an emptied dependents list leaves the table, and get_dependents then finds
        // nothing for that cited id.
        if (deps->empty()) dependents_index_.erase(cited);
    }
}

void KnowledgeStore::evict_lowest_locked() {
    while (items_.size() > max_items_) {
        auto it = items_.begin();
        unindex_locked(*it);
        items_.erase(it);
    }
}

void KnowledgeStore::prefetch_next_evictions_locked() const {
    // Below the cap the next store evicts nothing, so there is nothing to load ahead.
    if (items_.size() < max_items_) return;
    // The next item leaves early in the next store, too soon for a load
    // started now to arrive; the one after it gets the last stage, and each
    // later one an earlier stage, which reads only what was fetched a store
    // before: the record, then its evidence ids, then the dependents slots
    // they name, then the lists in those slots, its type list, its key slot
    // and the buffers its eviction frees.
    auto it = items_.begin();
    const auto end = items_.end();
    // The first item leaves next and is already too late to load; `it` moves on to the second.
    if (it == end || ++it == end) return;
    const KnowledgeItem& last_stage = it->second.item;
    for (std::uint64_t cited : last_stage.evidence_ids) {
        if (const AscendingIds* deps = dependents_index_.find(cited)) __builtin_prefetch(deps->begin());
    }
    auto typed = type_index_.find(last_stage.type);
    if (typed != type_index_.end()) __builtin_prefetch(typed->second.begin());
    natural_key_index_.prefetch(it->second.key_hash);
    __builtin_prefetch(last_stage.subject.data());
    __builtin_prefetch(last_stage.predicate.data());
    __builtin_prefetch(last_stage.object.data());
    __builtin_prefetch(last_stage.description.data());
    __builtin_prefetch(last_stage.provenance.description.data());
    if (!last_stage.confidence_history.empty()) {
        const char* first = reinterpret_cast<const char*>(last_stage.confidence_history.data());
        __builtin_prefetch(first);
        // Loading the first and last byte of the first snapshot covers both lines it may span.
        __builtin_prefetch(first + sizeof(KnowledgeItem::ConfidenceSnapshot) - 1);
    }
    if (++it == end) return;
    // The third item's stage is the dependents slots that its evidence ids name, whose lists the
    // next store then reads.
    for (std::uint64_t cited : it->second.item.evidence_ids) dependents_index_.prefetch(cited);
    if (++it == end) return;
    __builtin_prefetch(it->second.item.evidence_ids.data());
    if (++it == end) return;
    // Every line the entry spans: it need not start on one.
    const auto from = reinterpret_cast<std::uintptr_t>(&*it);
    // Lines are taken as 64 bytes. An entry of 100 bytes at 0x1030 ends at 0x1094, so the lines at
    // 0x1000, 0x1040 and 0x1080 are loaded.
    for (std::uintptr_t line = from & ~std::uintptr_t{63}; line < from + sizeof(ItemEntry); line += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
}

// An unknown id is ignored and the values are stored as given. The snapshot is appended before
// trimming, so with a cap of 16 a 17th snapshot drops the second one and keeps the first.
void KnowledgeStore::update_confidence(std::uint64_t id, double confidence, double uncertainty,
                                       const std::string& reason) {
    std::unique_lock lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return;
    KnowledgeItem& item = it->second.item;
    item.confidence = confidence;
    item.uncertainty = uncertainty;
    item.updated_at_ns = clock_.now_ns();
    item.confidence_history.push_back({confidence, uncertainty, item.updated_at_ns, reason});
    store_detail::trim_history(item.confidence_history);
}

std::optional<KnowledgeItem> KnowledgeStore::get(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second.item;
}

// Returns the item stored last under the key, found by hash and then by full comparison; an older
// item with that key is not returned, though it is still held.
std::optional<KnowledgeItem> KnowledgeStore::get_by_natural_key(const std::string& key) const {
    std::shared_lock lock(mutex_);
    const ItemEntry* held =
        natural_key_index_.find(key_hash(key), [&key](const ItemEntry& e) { return has_natural_key(e.second.item, key); });
    if (held == nullptr) return std::nullopt;
    return held->second.item;
}

// The cheap tests run before matches and the copy, so only kept items are copied, and results come
// in ascending id order on both paths.
std::vector<KnowledgeItem> KnowledgeStore::query(const QueryFilter& filter) const {
    std::shared_lock lock(mutex_);
    std::vector<KnowledgeItem> result;
    // True once the result is full; the check follows each kept item.
    auto keep = [&](const KnowledgeItem& item) {
        if (filter.subject && item.subject != *filter.subject) return false;
        if (filter.min_confidence && item.confidence < *filter.min_confidence) return false;
        if (filter.created_range) {
            // Both bounds are inclusive, and 0 leaves a side open: (0, t) keeps items created at
            // or before t.
            const auto [from, to] = *filter.created_range;
            if (from != 0 && item.created_at_ns < from) return false;
            if (to != 0 && item.created_at_ns > to) return false;
        }
        if (filter.matches && !filter.matches(item)) return false;
        result.push_back(item);
        return result.size() >= filter.limit;
    };
    // With a type, only that type's ids are walked and each is looked up in items_; a type that no
    // item has returns an empty result.
    if (filter.type) {
        auto typed = type_index_.find(*filter.type);
        if (typed == type_index_.end()) return result;
        for (std::uint64_t id : typed->second) {
            auto it = items_.find(id);
            if (it != items_.end() && keep(it->second.item)) break;
        }
    } else {
        for (const auto& [id, stored] : items_) {
            if (keep(stored.item)) break;
        }
    }
    return result;
}

// Results follow the order of evidence_ids. A cited id that is not held is skipped, and a repeated
// one is copied again.
std::vector<KnowledgeItem> KnowledgeStore::get_evidence(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    std::vector<KnowledgeItem> result;
    auto it = items_.find(id);
    if (it == items_.end()) return result;
    for (std::uint64_t cited : it->second.item.evidence_ids) {
        auto found = items_.find(cited);
        if (found != items_.end()) result.push_back(found->second.item);
    }
    return result;
}

// Citing items come in ascending id order from the dependents list; an id that nobody cites gives
// an empty result.
std::vector<KnowledgeItem> KnowledgeStore::get_dependents(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    std::vector<KnowledgeItem> result;
    const AscendingIds* deps = dependents_index_.find(id);
    if (deps == nullptr) return result;
    for (std::uint64_t citing : *deps) {
        auto found = items_.find(citing);
        if (found != items_.end()) result.push_back(found->second.item);
    }
    return result;
}

// Walks depth-first under the shared lock; the narrative is built after the lock is released.
ProvenanceChain KnowledgeStore::trace_provenance(std::uint64_t id) const {
    ProvenanceChain chain;
    chain.root_item_id = id;
    {
        std::shared_lock lock(mutex_);
        std::vector<std::uint64_t> stack{id};
        std::unordered_set<std::uint64_t> visited;
        while (!stack.empty()) {
            const std::uint64_t current = stack.back();
            stack.pop_back();
            // visited stops cycles, and an id pushed by two citing items is expanded only once.
            if (!visited.insert(current).second) continue;
            auto it = items_.find(current);
            // A missing id, the root included, marks the chain incomplete and the walk goes on. A
            // missing root leaves no nodes and gives the "No provenance chain" narrative.
            if (it == items_.end()) {
                chain.complete = false;
                continue;
            }
            chain.nodes.push_back(build_chain_node(it->second.item));
            for (std::uint64_t cited : it->second.item.evidence_ids) {
                if (!visited.count(cited)) stack.push_back(cited);
            }
        }
    }
    // Nodes were pushed root first, in visiting order; reversing them puts the supporting items
    // first and the root last.
    std::reverse(chain.nodes.begin(), chain.nodes.end());
    chain.overall_confidence = 1.0;
    // The product of every node's confidence: a root at 0.9 citing one item at 0.8 gives 0.72, and
    // an empty chain keeps 1.0.
    for (const auto& node : chain.nodes) chain.overall_confidence *= node.confidence;
    chain.narrative = build_chain_narrative(chain);
    return chain;
}

ProvenanceChain::ChainNode KnowledgeStore::build_chain_node(const KnowledgeItem& item) {
    ProvenanceChain::ChainNode node;
    node.item_id = item.id;
    node.confidence = item.confidence;
    // Without a description, the node reads subject, predicate and object joined by spaces, such
    // as "a is b".
    node.description =
        item.description.empty() ? item.subject + " " + item.predicate + " " + item.object : item.description;
    node.source_label = provenance_source_to_string(item.provenance.source);
    return node;
}

// For that two-node chain the text starts "Provenance chain (confidence: 72.0%):", and each node
// follows on its own line, numbered from 1 in node order, such as "  1. [label] a is b (80.0%)".
std::string KnowledgeStore::build_chain_narrative(const ProvenanceChain& chain) {
    if (chain.nodes.empty()) return "No provenance chain found for item " + std::to_string(chain.root_item_id);
    std::string out = "Provenance chain (confidence: ";
    store_detail::append_percent(out, chain.overall_confidence);
    out += "%):";
    std::size_t number = 1;
    for (const auto& node : chain.nodes) {
        out += "\n  ";
        out += std::to_string(number++);
        out += ". [";
        out += node.source_label;
        out += "] ";
        out += node.description;
        out += " (";
        store_detail::append_percent(out, node.confidence);
        out += "%)";
    }
    return out;
}

std::vector<KnowledgeItem::ConfidenceSnapshot> KnowledgeStore::get_confidence_history(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return {};
    return it->second.item.confidence_history;
}

std::uint64_t KnowledgeStore::get_item_count() const {
    std::shared_lock lock(mutex_);
    return items_.size();
}

double KnowledgeStore::get_average_confidence() const {
    std::shared_lock lock(mutex_);
    // An empty store gives 0.0 instead of dividing by zero.
    if (items_.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& [id, stored] : items_) sum += stored.item.confidence;
    return sum / static_cast<double>(items_.size());
}

// Counts items whose evidence_ids list is empty; an item that cites only items no longer held is
// not a root.
std::uint64_t KnowledgeStore::get_root_count() const {
    std::shared_lock lock(mutex_);
    std::uint64_t roots = 0;
    for (const auto& [id, stored] : items_) roots += stored.item.evidence_ids.empty() ? 1 : 0;
    return roots;
}

void KnowledgeStore::rebuild_type_index() {
    type_index_.clear();
    // items_ yields ascending ids, so every add takes the append path.
    for (const auto& [id, stored] : items_) type_index_[stored.item.type].add(id);
}

void KnowledgeStore::clear_all() {
    std::unique_lock lock(mutex_);
    items_.clear();
    natural_key_index_.clear();
    type_index_.clear();
    dependents_index_.clear();
    // Ids restart at 1, so ids handed out before the clear can name new items later; the decay
    // count is reset too.
    next_id_ = 1;
    items_decayed_.store(0, std::memory_order_relaxed);
}

}  // namespace velmor::intelligence
