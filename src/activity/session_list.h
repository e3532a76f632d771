// The journal's closed sessions, in the order they were added, with what an
// import and a new record ask of them answered in constant time: the session
// that holds an id, the first with an application and start, whether an id is
// free; and the bytes they take in activity.json, kept as they change. The
// indexes hash with the process's secret key, and sessions that share one
// application and start are one entry of the index and a chain behind it, so
// neither chosen keys nor equal ones make a lookup walk more than a few slots.
// Not thread-safe: the journal's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "activity/journal_records.h"
#include "activity/store_detail.h"

namespace velmor::activity {

// A set of entries, each a serial number, kept in open addressing by a hash
// the caller computes: eight bytes a slot, so an index of a million sessions
// costs tens of megabytes, not the hundreds a node-based map would. The hash
// must be keyed (keyed_hash.h): its low half places an entry, and keys that
// share it would all probe one run.
class SerialIndex {
public:
    void clear();
    // Room for `count` entries without growing; may throw std::bad_alloc.
    void reserve(std::size_t count);
    void insert(std::uint64_t hash, std::uint32_t serial);
    void erase(std::uint64_t hash, std::uint32_t serial);
    // The serial under `hash` that `matches`; false when none does. Each key
    // has one entry at most (ids are unique, and sessions that share an
    // application and start are one entry), so the first match is the one.
    template <class Matches>
    bool find(std::uint64_t hash, Matches matches, std::uint32_t& serial) const {
        if (slots_.empty()) return false;
        for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
            const Slot& slot = slots_[i];
            if (slot.serial_plus_one == 0) return false;
            if (slot.tag == static_cast<std::uint32_t>(hash) && matches(slot.serial_plus_one - 1)) {
                serial = slot.serial_plus_one - 1;
                return true;
            }
        }
    }
    std::size_t size() const { return used_; }

private:
    struct Slot {
        std::uint32_t serial_plus_one = 0;  // 0: empty
        std::uint32_t tag = 0;              // the hash's low half, which also gives the home slot
    };
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(std::uint64_t hash) const { return static_cast<std::uint32_t>(hash) & mask(); }
    void grow(std::size_t slots);

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

class SessionList {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr std::uint32_t kNoSerial = static_cast<std::uint32_t>(-1);
    // Bases whose next suffix a running journal remembers.
    static constexpr std::size_t kMaxSuffixHints = 4096;

    const std::vector<AppSession>& sessions() const { return sessions_; }
    std::size_t size() const { return sessions_.size(); }
    bool empty() const { return sessions_.empty(); }
    // What the records take in the file, the commas between them included.
    std::uint64_t written_bytes() const { return bytes_ + (sessions_.empty() ? 0 : sessions_.size() - 1); }

    // Takes the sessions of a loaded file, in its order. An id another session
    // before it already holds, an empty one and "sess-active" (the open
    // session's) are replaced as a new record's would be: the ids the file
    // gave stay wherever they are unique.
    void assign(std::vector<AppSession> sessions);
    void clear();

    // `base` when no session holds it, else the first of base-2, base-3, …
    // that none does; `hints` are those of a pass of its own (an import),
    // `base_taken` that a session is known to hold the base.
    std::string unique_id(const std::string& base);
    std::string unique_id(const std::string& base, store_detail::SuffixHints& hints, bool base_taken = false);
    bool has_id(const std::string& id) const { return find_id(id) != npos; }
    std::size_t find_id(const std::string& id) const;
    // The first in list order.
    std::size_t find_app_start(const std::string& app_name, std::uint64_t start_ms) const;

    // The caller gives a unique, non-empty id; `key_is_new` when it has just
    // found no session with this application and start (saves asking again).
    void push_back(AppSession session, bool key_is_new = false);
    // The caller gives an id no other session holds.
    void replace(std::size_t position, AppSession session);
    // Removes every session for which drop(session) holds, keeping the order
    // of the rest; the number removed.
    template <class Drop>
    std::size_t erase_if(Drop drop) {
        const std::size_t n = sessions_.size();
        std::vector<char> dropped(n);
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (drop(static_cast<const AppSession&>(sessions_[i]))) {
                dropped[i] = 1;
                ++count;
            }
        }
        if (count == 0) return 0;
        // Every one leaves the indexes while the positions still find each
        // serial; only then do the rest close up.
        for (std::size_t i = 0; i < n; ++i) {
            if (dropped[i]) unindex(i);
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (dropped[i]) continue;
            if (kept != i) {
                sessions_[kept] = std::move(sessions_[i]);
                serials_[kept] = serials_[i];
                prev_same_[kept] = prev_same_[i];
                next_same_[kept] = next_same_[i];
            }
            ++kept;
        }
        sessions_.resize(kept);
        serials_.resize(kept);
        prev_same_.resize(kept);
        next_same_.resize(kept);
        return count;
    }

private:
    std::size_t position_of(std::uint32_t serial) const;
    void index(std::size_t position, bool key_is_new = false);
    void unindex(std::size_t position);
    // Into and out of the chain of sessions with its application and start.
    void link(std::size_t position, bool key_is_new = false);
    void unlink(std::size_t position);
    // The serial of the first session with this application and start.
    bool chain_head(std::uint64_t hash, const std::string& app_name, std::uint64_t start_ms,
                    std::uint32_t& serial) const;
    void renumber();

    std::vector<AppSession> sessions_;
    // Rising with the position, so a position is found from its serial by
    // bisection, and removing sessions moves no entry of the indexes.
    std::vector<std::uint32_t> serials_;
    std::uint32_t next_serial_ = 0;
    SerialIndex by_id_;
    // One entry per application and start: the serial of its first session.
    // The sessions that share it are chained in list order, each position
    // holding the serials before and after it (the first's "before" is the
    // last, so a new one is appended in constant time).
    SerialIndex by_app_start_;
    std::vector<std::uint32_t> prev_same_;
    std::vector<std::uint32_t> next_same_;
    std::uint64_t bytes_ = 0;
    // The next suffix to try for a base that was taken: keeps a run of
    // records given one base (a batch of ids that repeat) linear.
    store_detail::SuffixHints next_suffix_{kMaxSuffixHints};
};

}  // namespace velmor::activity
