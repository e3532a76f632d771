#include "activity/session_list.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "activity/journal_layout.h"
#include "activity/keyed_hash.h"

namespace velmor::activity {

// ---------------------------------------------------------------- SerialIndex

void SerialIndex::clear() {
    slots_ = std::vector<Slot>();
    used_ = 0;
}

void SerialIndex::reserve(std::size_t count) {
    // At most seven slots in ten taken, so a probe meets an empty one soon.
    std::size_t slots = slots_.empty() ? 16 : slots_.size();
    while (count * 10 > slots * 7) slots *= 2;
    if (slots != slots_.size()) grow(slots);
}

void SerialIndex::grow(std::size_t slots) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
    for (const Slot& slot : old) {
        if (slot.serial_plus_one == 0) continue;
        std::size_t i = home(slot.tag);
        while (slots_[i].serial_plus_one != 0) i = (i + 1) & mask();
        slots_[i] = slot;
    }
}

void SerialIndex::insert(std::uint64_t hash, std::uint32_t serial) {
    reserve(used_ + 1);
    std::size_t i = home(hash);
    while (slots_[i].serial_plus_one != 0) i = (i + 1) & mask();
    slots_[i] = {serial + 1, static_cast<std::uint32_t>(hash)};
    ++used_;
}

void SerialIndex::erase(std::uint64_t hash, std::uint32_t serial) {
    if (slots_.empty()) return;
    std::size_t i = home(hash);
    for (;; i = (i + 1) & mask()) {
        if (slots_[i].serial_plus_one == 0) return;  // not there
        if (slots_[i].serial_plus_one == serial + 1) break;
    }
    // Linear probing without tombstones: each entry after the hole that may
    // sit nearer its home moves back into it, so no probe stops early.
    for (std::size_t j = i;;) {
        j = (j + 1) & mask();
        if (slots_[j].serial_plus_one == 0) break;
        const std::size_t k = home(slots_[j].tag);
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays) continue;
        slots_[i] = slots_[j];
        i = j;
    }
    slots_[i] = Slot{};
    --used_;
}

// ---------------------------------------------------------------- SessionList

namespace {

std::uint64_t hash_id(const std::string& id) { return keyed_hash(id); }

std::uint64_t hash_app_start(const std::string& app_name, std::uint64_t start_ms) {
    return keyed_hash(app_name, start_ms);
}

bool same_key(const AppSession& a, const AppSession& b) {
    return a.start_ms == b.start_ms && a.app_name == b.app_name;
}

}  // namespace

void SessionList::clear() {
    sessions_ = std::vector<AppSession>();
    serials_ = std::vector<std::uint32_t>();
    prev_same_ = std::vector<std::uint32_t>();
    next_same_ = std::vector<std::uint32_t>();
    next_serial_ = 0;
    by_id_.clear();
    by_app_start_.clear();
    bytes_ = 0;
    next_suffix_.clear();
}

void SessionList::assign(std::vector<AppSession> sessions) {
    clear();
    const std::size_t n = sessions.size();
    if (n >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many sessions to index");
    sessions_ = std::move(sessions);
    serials_.resize(n);
    prev_same_.assign(n, kNoSerial);
    next_same_.assign(n, kNoSerial);
    for (std::size_t i = 0; i < n; ++i) serials_[i] = static_cast<std::uint32_t>(i);
    next_serial_ = static_cast<std::uint32_t>(n);
    by_id_.reserve(n);
    by_app_start_.reserve(n);
    // The file's own ids first, each kept by its first holder; then the ones
    // to replace, which can then never take an id the file gave another.
    std::vector<std::size_t> renamed;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& id = sessions_[i].id;
        if (id.empty() || id == store_detail::kOpenId || has_id(id)) {
            renamed.push_back(i);
            continue;
        }
        by_id_.insert(hash_id(id), serials_[i]);
    }
    // Every base of this pass is remembered, however many the file repeats.
    store_detail::SuffixHints hints;
    for (const std::size_t i : renamed) {
        AppSession& s = sessions_[i];
        s.id = hints.free_id(s.id.empty() || s.id == store_detail::kOpenId ? "sess-" + std::to_string(s.start_ms) : s.id,
                             [&](const std::string& id) { return has_id(id); });
        by_id_.insert(hash_id(s.id), serials_[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        link(i);
        bytes_ += journal_layout::session_bytes(sessions_[i]);
    }
}

std::string SessionList::unique_id(const std::string& base) { return unique_id(base, next_suffix_); }

std::string SessionList::unique_id(const std::string& base, store_detail::SuffixHints& hints, bool base_taken) {
    return hints.free_id(base, [&](const std::string& id) { return has_id(id); }, base_taken);
}

std::size_t SessionList::position_of(std::uint32_t serial) const {
    if (serials_.empty() || serial < serials_.front()) return npos;
    // Serials rise by at least one a position, so a serial sits no further
    // in than its distance from the first; where nothing but the oldest
    // sessions was ever removed (the week's trim), it sits exactly there.
    const std::size_t bound = std::min<std::size_t>(serial - serials_.front(), serials_.size() - 1);
    if (serials_[bound] == serial) return bound;
    const auto end = serials_.begin() + static_cast<std::ptrdiff_t>(bound);
    const auto it = std::lower_bound(serials_.begin(), end, serial);
    return it != end && *it == serial ? static_cast<std::size_t>(it - serials_.begin()) : npos;
}

std::size_t SessionList::find_id(const std::string& id) const {
    std::uint32_t serial = 0;
    const bool found = by_id_.find(
        hash_id(id),
        [&](std::uint32_t candidate) {
            const std::size_t at = position_of(candidate);
            return at != npos && sessions_[at].id == id;
        },
        serial);
    return found ? position_of(serial) : npos;
}

bool SessionList::chain_head(std::uint64_t hash, const std::string& app_name, std::uint64_t start_ms,
                             std::uint32_t& serial) const {
    return by_app_start_.find(
        hash,
        [&](std::uint32_t candidate) {
            const std::size_t at = position_of(candidate);
            return at != npos && sessions_[at].start_ms == start_ms && sessions_[at].app_name == app_name;
        },
        serial);
}

std::size_t SessionList::find_app_start(const std::string& app_name, std::uint64_t start_ms) const {
    std::uint32_t serial = 0;
    return chain_head(hash_app_start(app_name, start_ms), app_name, start_ms, serial) ? position_of(serial) : npos;
}

void SessionList::link(std::size_t position, bool key_is_new) {
    const AppSession& s = sessions_[position];
    const std::uint32_t serial = serials_[position];
    const std::uint64_t hash = hash_app_start(s.app_name, s.start_ms);
    std::uint32_t head = 0;
    if (key_is_new || !chain_head(hash, s.app_name, s.start_ms, head)) {
        by_app_start_.insert(hash, serial);
        prev_same_[position] = serial;
        next_same_[position] = kNoSerial;
        return;
    }
    const std::size_t head_at = position_of(head);
    const std::uint32_t tail = prev_same_[head_at];
    if (serial > tail) {
        // A session added last: the chain's new end.
        next_same_[position_of(tail)] = serial;
        prev_same_[position] = tail;
        next_same_[position] = kNoSerial;
        prev_same_[head_at] = serial;
        return;
    }
    if (serial < head) {
        by_app_start_.erase(hash, head);
        by_app_start_.insert(hash, serial);
        prev_same_[position] = tail;
        next_same_[position] = head;
        prev_same_[head_at] = serial;
        return;
    }
    // A session given another application or start in place: no caller does
    // this today, so the walk to its place in the chain costs nothing usual.
    std::uint32_t before = head;
    for (;;) {
        const std::uint32_t next = next_same_[position_of(before)];
        if (next == kNoSerial || next > serial) break;
        before = next;
    }
    const std::size_t before_at = position_of(before);
    const std::uint32_t after = next_same_[before_at];
    next_same_[before_at] = serial;
    prev_same_[position] = before;
    next_same_[position] = after;
    if (after == kNoSerial) {
        prev_same_[head_at] = serial;
    } else {
        prev_same_[position_of(after)] = serial;
    }
}

void SessionList::unlink(std::size_t position) {
    const AppSession& s = sessions_[position];
    const std::uint32_t serial = serials_[position];
    const std::uint64_t hash = hash_app_start(s.app_name, s.start_ms);
    std::uint32_t head = 0;
    if (!chain_head(hash, s.app_name, s.start_ms, head)) return;  // never linked
    const std::uint32_t before = prev_same_[position];
    const std::uint32_t after = next_same_[position];
    if (serial == head) {
        by_app_start_.erase(hash, serial);
        if (after != kNoSerial) {
            by_app_start_.insert(hash, after);
            prev_same_[position_of(after)] = before;  // the chain's end
        }
    } else {
        next_same_[position_of(before)] = after;
        prev_same_[after == kNoSerial ? position_of(head) : position_of(after)] = before;
    }
    prev_same_[position] = kNoSerial;
    next_same_[position] = kNoSerial;
}

void SessionList::index(std::size_t position, bool key_is_new) {
    const AppSession& s = sessions_[position];
    by_id_.insert(hash_id(s.id), serials_[position]);
    link(position, key_is_new);
    bytes_ += journal_layout::session_bytes(s);
}

void SessionList::unindex(std::size_t position) {
    const AppSession& s = sessions_[position];
    by_id_.erase(hash_id(s.id), serials_[position]);
    unlink(position);
    bytes_ -= journal_layout::session_bytes(s);
}

void SessionList::renumber() {
    // After four billion sessions added in one run: the serials start again
    // from the positions, and the indexes with them.
    std::vector<AppSession> sessions = std::move(sessions_);
    sessions_.clear();
    const auto hints = std::move(next_suffix_);
    assign(std::move(sessions));
    next_suffix_ = hints;
}

void SessionList::push_back(AppSession session, bool key_is_new) {
    if (next_serial_ == std::numeric_limits<std::uint32_t>::max()) renumber();
    // Everything that allocates comes first, so a failure changes nothing.
    by_id_.reserve(by_id_.size() + 1);
    by_app_start_.reserve(by_app_start_.size() + 1);
    const std::size_t n = sessions_.size();
    try {
        serials_.push_back(next_serial_);
        prev_same_.push_back(kNoSerial);
        next_same_.push_back(kNoSerial);
        sessions_.push_back(std::move(session));
    } catch (...) {
        serials_.resize(n);
        prev_same_.resize(n);
        next_same_.resize(n);
        throw;
    }
    ++next_serial_;
    index(n, key_is_new);
}

void SessionList::replace(std::size_t position, AppSession session) {
    // An import's update keeps the id and the application and start, and
    // so its place in both indexes: only what changed is indexed again.
    AppSession& held = sessions_[position];
    const std::uint32_t serial = serials_[position];
    const bool id_kept = held.id == session.id;
    const bool key_kept = same_key(held, session);
    if (!id_kept) by_id_.erase(hash_id(held.id), serial);
    if (!key_kept) unlink(position);
    bytes_ -= journal_layout::session_bytes(held);
    held = std::move(session);
    bytes_ += journal_layout::session_bytes(held);
    if (!id_kept) by_id_.insert(hash_id(held.id), serial);
    if (!key_kept) link(position);
}

}  // namespace velmor::activity
