// The system's knowledge items in memory: ids, the natural-key, type and
// dependents indexes, every confidence change, lookups, filtered queries and
// provenance traces, and the knowledge_store.json form that carries them over
// a restart. Bounded: the lowest ids leave past kMaxItems, and each item keeps
// its first confidence snapshot and the newest ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/flat_index.h"
#include "intelligence/knowledge/id_ordered_store.h"
#include "intelligence/knowledge/knowledge_item.h"
#include "intelligence/knowledge/record_index.h"
#include "util/clock.h"
#include "util/guarded_json.h"

namespace velmor::intelligence {

class KnowledgeStore {
public:
    static constexpr std::size_t kMaxItems = 20'000;
    // The first snapshot and the newest kMaxHistorySnapshots - 1.
    static constexpr std::size_t kMaxHistorySnapshots = 16;
    // Neither read nor written: a knowledge_store.json larger than this.
    static constexpr std::uint64_t kMaxFileBytes = 64ULL << 20;
    static constexpr int kMaxNesting = 64;
    // The most items a file of max_file_bytes holds, every one of them as
    // small as the writer ever writes an item: no file of ours holds more, and
    // a document that does would cost the read more memory than the store is
    // allowed.
    static std::size_t max_document_items(std::uint64_t max_file_bytes = kMaxFileBytes);

    struct QueryFilter {
        std::optional<KnowledgeItem::Type> type;
        std::optional<std::string> subject;
        std::optional<double> min_confidence;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> created_range;  // 0: open side
        std::uint64_t limit = 1000;
        // A further test, made before an item is copied: a search over the
        // store copies only what it returns.
        std::function<bool(const KnowledgeItem&)> matches;
    };

    // Every stamp and age is wall-clock ns from `clock`, which must outlive
    // the store. A smaller bound than kMaxItems serves benchmarks of the
    // eviction at several sizes, a smaller file cap tests.
    explicit KnowledgeStore(const util::Clock& clock = util::SystemClock::instance(),
                            std::size_t max_items = kMaxItems, std::uint64_t max_file_bytes = kMaxFileBytes);

    KnowledgeStore(const KnowledgeStore&) = delete;
    KnowledgeStore& operator=(const KnowledgeStore&) = delete;

    std::uint64_t store(KnowledgeItem item);
    void update_confidence(std::uint64_t id, double confidence, double uncertainty, const std::string& reason);

    std::optional<KnowledgeItem> get(std::uint64_t id) const;
    std::optional<KnowledgeItem> get_by_natural_key(const std::string& key) const;
    std::vector<KnowledgeItem> query(const QueryFilter& filter) const;
    std::vector<KnowledgeItem> get_evidence(std::uint64_t id) const;
    std::vector<KnowledgeItem> get_dependents(std::uint64_t id) const;
    ProvenanceChain trace_provenance(std::uint64_t id) const;
    std::vector<KnowledgeItem::ConfidenceSnapshot> get_confidence_history(std::uint64_t id) const;

    std::uint64_t get_item_count() const;
    double get_average_confidence() const;
    std::uint64_t get_root_count() const;

    // Takes no lock: the caller holds the store exclusively (or owns it alone).
    void rebuild_type_index();
    void clear_all();

    // Written by the decay pass, read by the daily briefing.
    std::uint32_t get_items_decayed() const { return items_decayed_.load(std::memory_order_relaxed); }
    void set_items_decayed(std::uint32_t n) { items_decayed_.store(n, std::memory_order_relaxed); }

    // ---- knowledge_store.json ------------------------------------------------
    // The whole store, items in ascending id order.
    std::string export_json() const;
    // Adds the document's items (the store is not emptied first) and returns
    // how many were stored. An element's "id" is kept when it is non-zero,
    // below 2^63 and unused; evidence ids naming an element of the same
    // document follow that element to its id in the store.
    std::uint64_t import_json(const std::string& json);
    // Atomic write of export_json(), without the oldest items (one WARN)
    // when its reader would refuse it whole; false (old file untouched) on
    // failure. A file the last load could not read whole, or could read but
    // not write back whole, is first kept as "<path>.bad-<UTC>".
    bool save_to_file(const std::string& path) const;
    // Guarded read of the file and import_json of it; 0 when it cannot be
    // read, or when the store ran out of memory taking it in (the store is
    // then empty, as it was before this once-at-start-up load).
    std::uint64_t load_from_file(const std::string& path);

private:
    struct StoredItem {
        KnowledgeItem item;
        std::uint64_t key_hash = 0;  // key_hash(item.get_natural_key())
    };
    // A ring of ids over entries that never move while they live, so the key
    // index points at them. A full store's new item takes the entry of the one
    // that leaves: no allocation, and no tree path of cold nodes rewritten.
    using ItemMap = IdOrderedStore<StoredItem>;
    using ItemEntry = ItemMap::Entry;

    // Item ids in ascending order. Eviction takes the store's lowest id, which
    // is then the first of every list holding it, and a new item has the
    // highest id so far, which goes last: both cost O(1) (amortised), however
    // long the list. An id below the last would pay for a search; the store
    // adds none (an import out of order is merged in id order).
    class AscendingIds {
    public:
        void add(std::uint64_t id);
        // Every occurrence of id.
        void remove(std::uint64_t id);
        bool empty() const { return head_ == ids_.size(); }
        const std::uint64_t* begin() const { return ids_.data() + head_; }
        const std::uint64_t* end() const { return ids_.data() + ids_.size(); }

    private:
        std::vector<std::uint64_t> ids_;
        std::size_t head_ = 0;  // ids_[0, head_) have left
        // ids_.back() while any is live, kept beside the vector: adding the
        // highest id then writes the list's end without reading it, a line
        // last touched as many items ago as the cited id's last citation.
        std::uint64_t last_ = 0;
    };

    struct IdMix {
        std::uint64_t operator()(std::uint64_t id) const noexcept { return graph_detail::mix64(id); }
    };
    static std::uint64_t key_hash(std::string_view natural_key) {
        return std::hash<std::string_view>{}(natural_key);
    }
    // Whether the item's natural key is `key`, without building it.
    static bool has_natural_key(const KnowledgeItem& item, std::string_view key);

    static ProvenanceChain::ChainNode build_chain_node(const KnowledgeItem& item);
    static std::string build_chain_narrative(const ProvenanceChain& chain);

    // Under the exclusive lock: index and insert an item whose id is set and
    // above every id held.
    void insert_locked(KnowledgeItem item);
    // Indexes an entry that holds its item, whose natural key is `key` with
    // key_hash `hash`.
    void index_locked(ItemEntry& entry, std::string_view key, std::uint64_t hash);
    // The key index part of it: the entry becomes the one its key names.
    void name_by_key_locked(ItemEntry& entry, std::string_view key, std::uint64_t hash);
    // Puts items with ids anywhere into the store, in one pass over it: ids
    // in ascending order whatever the items' order. The natural-key index
    // ends as if the items had been inserted one by one in their order.
    void merge_locked(std::vector<KnowledgeItem> items);
    // Removes the entry's item from the key, type and dependents indexes; the
    // entry itself stays.
    void unindex_locked(const ItemEntry& entry);
    void evict_lowest_locked();
    // The item that leaves next was stored max_items_ items ago, so nothing
    // of it is cached any more: what its eviction reads starts loading a few
    // stores early, a stage per store.
    void prefetch_next_evictions_locked() const;
    // Parses a document and stores what it can; `problem` says why some or
    // all of it was refused or skipped, and stays empty when none was.
    // Running out of memory while parsing stores nothing and sets
    // `out_of_memory`; storing the items may still throw for it.
    std::uint64_t import_document(const std::string& json, std::string& problem, bool& out_of_memory);
    // The file's text, checked as its reader checks: export_json(), or when
    // the reader would refuse that, without the `left_out` lowest ids that
    // keep it from fitting (`why`: what the reader would have said of the
    // whole). None when not even an empty list would be read (`why` says so).
    std::optional<std::string> fitting_file_text(std::size_t& left_out, std::string& why) const;
    // Of items whose texts, in id order, have these sizes and cost the reader
    // this much to hold, the first from which on a file of them fits.
    std::size_t first_fitting_item(const std::vector<std::uint64_t>& sizes,
                                   const std::vector<std::uint64_t>& costs) const;
    // How many of the lowest ids the next save will leave out.
    std::size_t items_left_out_when_written() const;
    // export_json(); with `item_starts`, where each item begins in the text.
    std::string export_text(std::vector<std::size_t>* item_starts) const;
    util::JsonStateLimits file_limits() const;
    // The lowest id the store would keep were `added` put in beside its items
    // (0 when all fit).
    std::uint64_t lowest_kept_id_locked(const std::unordered_set<std::uint64_t>& added) const;

    const util::Clock& clock_;
    const std::size_t max_items_;
    const std::uint64_t max_file_bytes_;

    mutable std::shared_mutex mutex_;
    ItemMap items_;
    // By key hash, one entry per natural key: the item stored last under it.
    // A slot holds the hash and the entry, so neither an insert nor an
    // eviction reads a key string of another item unless the hashes agree,
    // and an eviction finds its own slot by address without building its key.
    RecordIndex<ItemEntry> natural_key_index_;
    std::unordered_map<KnowledgeItem::Type, AscendingIds> type_index_;
    // Cited id -> the ids of the items citing it, inline in one table.
    graph_detail::FlatMap<std::uint64_t, AscendingIds, IdMix> dependents_index_;
    std::uint64_t next_id_ = 1;
    std::atomic<std::uint32_t> items_decayed_{0};

    // Orders saves and loads of the file, and remembers a file that was not
    // loaded whole until a save keeps it aside. Taken before mutex_.
    mutable std::mutex file_mutex_;
    mutable std::string unusable_path_;
};

}  // namespace velmor::intelligence
