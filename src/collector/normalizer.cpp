// Raw record to collector-queue event.

#include "collector/normalizer.h"

#include <cstring>

#include "platform/proc_name.h"
#include "privacy/privacy_manager.h"

namespace velmor {

namespace {

// Opening and closing kinds share one edge type and are told apart by is_close. Any kind not
// listed, including unknown values, maps to BLOCKS.
EdgeType edge_type_for_kind(std::uint8_t kind) {
    switch (static_cast<RawEventKind>(kind)) {
        case RawEventKind::SPAWN: return EdgeType::SPAWNS;
        case RawEventKind::FEED:
        case RawEventKind::UNFEED: return EdgeType::FEEDS;
        case RawEventKind::CONTEND:
        case RawEventKind::UNCONTEND: return EdgeType::CONTENDS;
        default: return EdgeType::BLOCKS;
    }
}

}  // namespace

// For example, monotonic 2,000,000 and wall 9,000,000 give an offset of 7,000,000, so a raw stamp
// of 2,500,000 becomes 9,500,000.
void Normalizer::calibrate(const util::Clock& clock) {
    auto mono = static_cast<std::int64_t>(clock.monotonic_ns());
    auto wall = static_cast<std::int64_t>(clock.now_ns());
    clock_offset_ns.store(wall - mono);
}

std::string Normalizer::get_process_name_by_pid(std::uint32_t pid, const char (&name_field)[16],
                                                const std::string& proc_root) {
    std::string live = platform::proc_name(pid, proc_root);
    if (!live.empty()) return live;
    return recorded_name(pid, name_field);
}

std::string Normalizer::recorded_name(std::uint32_t pid, const char (&name_field)[16]) {
    // The search is bounded to the field's 16 bytes: a field with no NUL yields all 16 characters,
    // and a leading NUL yields "pid_<pid>".
    const void* nul = std::memchr(name_field, '\0', sizeof name_field);
    std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - name_field) : sizeof name_field;
    if (len > 0) return std::string(name_field, len);
    return "pid_" + std::to_string(pid);
}

VelmorEvent Normalizer::normalize_resolved(const velmor_event& raw, const std::string& proc_root) {
    return normalize_resolved(raw, [&proc_root](std::uint32_t pid) { return platform::proc_name(pid, proc_root); });
}

VelmorEvent Normalizer::normalize_resolved(const velmor_event& raw,
                                           const std::function<std::string(std::uint32_t)>& live_name) {
    VelmorEvent event;
    event.edge_type = edge_type_for_kind(raw.kind);
    event.is_exit = raw.kind == static_cast<std::uint8_t>(RawEventKind::EXIT);
    // This range check requires every closing kind, and only those, to lie between UNBLOCK and
    // UNCONTEND in RawEventKind's order.
    event.is_close = raw.kind >= static_cast<std::uint8_t>(RawEventKind::UNBLOCK) &&
                     raw.kind <= static_cast<std::uint8_t>(RawEventKind::UNCONTEND);
    // Unsigned addition: a negative offset moves the time back, modulo 2^64.
    event.timestamp_ns = raw.timestamp_ns + static_cast<std::uint64_t>(clock_offset_ns.load());
    event.pid = raw.pid;
    event.target_pid = raw.target_pid;
    event.address = raw.address;
    event.inode = raw.inode;
    event.dev_major = raw.dev_major;
    event.dev_minor = raw.dev_minor;
    // Every event normalized here is graded L3.
    event.grade = EvidenceGrade::L3;
    // The live name comes first for both pids; an empty answer falls back to that side's own
    // recorded field.
    event.process_name = live_name(raw.pid);
    if (event.process_name.empty()) event.process_name = recorded_name(raw.pid, raw.comm);
    event.target_name = live_name(raw.target_pid);
    if (event.target_name.empty()) event.target_name = recorded_name(raw.target_pid, raw.target_comm);
    return event;
}

void Normalizer::apply_privacy_names(VelmorEvent& event, PrivacyMode mode) {
    // Under the minimal and paused modes a process is known only by its pid;
    // pid 0 has no process to hide and keeps its resolved name.
    if (mode != PrivacyMode::MINIMAL && mode != PrivacyMode::PAUSED) return;
    // For example, pid 42 becomes "app_42".
    if (event.pid != 0) event.process_name = "app_" + std::to_string(event.pid);
    if (event.target_pid != 0) event.target_name = "app_" + std::to_string(event.target_pid);
}

VelmorEvent Normalizer::normalize(const velmor_event& raw, const std::string& proc_root) {
    VelmorEvent event = normalize_resolved(raw, proc_root);
    // The privacy mode is read at each call, so a mode change applies to the next event
    // normalized.
    apply_privacy_names(event, PrivacyManager::get_instance().mode());
    return event;
}

}  // namespace velmor
