#include "activity/session_list.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "activity/journal_layout.h"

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

std::uint64_t hash_id(const std::string& id) { return std::hash<std::string_view>{}(id); }

std::uint64_t hash_app_start(const std::string& app_name, std::uint64_t start_ms) {
    std::uint64_t h = std::hash<std::string_view>{}(app_name);
    h ^= (start_ms * 0x9E3779B97F4A7C15ULL) + (h << 6) + (h >> 2);
    return h;
}

}  // namespace

void SessionList::clear() {
    sessions_ = std::vector<AppSession>();
    serials_ = std::vector<std::uint32_t>();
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
        const AppSession& s = sessions_[i];
        by_app_start_.insert(hash_app_start(s.app_name, s.start_ms), serials_[i]);
        bytes_ += journal_layout::session_bytes(s);
    }
}

std::string SessionList::unique_id(const std::string& base) {
    return next_suffix_.free_id(base, [&](const std::string& id) { return has_id(id); });
}

std::size_t SessionList::position_of(std::uint32_t serial) const {
    const auto it = std::lower_bound(serials_.begin(), serials_.end(), serial);
    return it != serials_.end() && *it == serial ? static_cast<std::size_t>(it - serials_.begin()) : npos;
}

std::size_t SessionList::find_id(const std::string& id) const {
    std::uint32_t serial = 0;
    const bool found = by_id_.find_smallest(
        hash_id(id),
        [&](std::uint32_t candidate) {
            const std::size_t at = position_of(candidate);
            return at != npos && sessions_[at].id == id;
        },
        serial);
    return found ? position_of(serial) : npos;
}

std::size_t SessionList::find_app_start(const std::string& app_name, std::uint64_t start_ms) const {
    std::uint32_t serial = 0;
    const bool found = by_app_start_.find_smallest(
        hash_app_start(app_name, start_ms),
        [&](std::uint32_t candidate) {
            const std::size_t at = position_of(candidate);
            return at != npos && sessions_[at].start_ms == start_ms && sessions_[at].app_name == app_name;
        },
        serial);
    return found ? position_of(serial) : npos;
}

void SessionList::index(std::size_t position) {
    const AppSession& s = sessions_[position];
    by_id_.insert(hash_id(s.id), serials_[position]);
    by_app_start_.insert(hash_app_start(s.app_name, s.start_ms), serials_[position]);
    bytes_ += journal_layout::session_bytes(s);
}

void SessionList::unindex(std::size_t position) {
    const AppSession& s = sessions_[position];
    by_id_.erase(hash_id(s.id), serials_[position]);
    by_app_start_.erase(hash_app_start(s.app_name, s.start_ms), serials_[position]);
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

void SessionList::push_back(AppSession session) {
    if (next_serial_ == std::numeric_limits<std::uint32_t>::max()) renumber();
    // Everything that allocates comes first, so a failure changes nothing.
    by_id_.reserve(by_id_.size() + 1);
    by_app_start_.reserve(by_app_start_.size() + 1);
    serials_.push_back(next_serial_);
    try {
        sessions_.push_back(std::move(session));
    } catch (...) {
        serials_.pop_back();
        throw;
    }
    ++next_serial_;
    index(sessions_.size() - 1);
}

void SessionList::replace(std::size_t position, AppSession session) {
    unindex(position);
    sessions_[position] = std::move(session);
    index(position);
}

}  // namespace velmor::activity
