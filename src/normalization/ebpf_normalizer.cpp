// Collector event to UnifiedEvent, one builder per row of the mapping.

#include "normalization/ebpf_normalizer.h"

#include <string>

#include "collector/normalizer.h"
#include "normalization/event_builders.h"

namespace velmor::normalization {

namespace {

// Every event this normalizer builds carries this source string; the builders in
// event_builders.cpp spell the same literal separately, so a change must be made in both places.
constexpr const char* kSource = "eBPF";

// Sets up the part shared by the four relation kinds and by exit: the source, NORMAL priority, the
// category and the operation. Callers add actors and metadata afterwards.
std::unique_ptr<UnifiedEvent> relation(SemanticCategory category, const char* operation) {
    auto out = std::make_unique<UnifiedEvent>(kSource, event_bus::EventPriority::NORMAL);
    out->set_category(category);
    out->set_operation(operation);
    return out;
}

// The event's pid becomes the source actor and target_pid the target actor, for every relation
// kind, block included.
void set_both_actors(UnifiedEvent& out, const VelmorEvent& event) {
    out.set_source_actor(process_actor(event.pid, event.process_name));
    out.set_target_actor(process_actor(event.target_pid, event.target_name));
}

}  // namespace

std::unique_ptr<UnifiedEvent> EbpfNormalizer::normalize(const VelmorEvent& event) const {
    // The checks run in this order, so an event flagged as both exit and close becomes an exit
    // event and its edge_type is never read.
    if (event.is_exit) return process_exit_event(event);
    if (event.is_close) return end_edge_event();
    // Each case sets the same metadata keys as the matching create_*_event builder ("lock_addr",
    // "inode", "dev_major"/"dev_minor"), so both producers feed the extractors alike.
    switch (event.edge_type) {
        case EdgeType::BLOCKS: return process_block_event(event);
        case EdgeType::FEEDS: return process_feed_event(event);
        case EdgeType::SPAWNS: return process_spawn_event(event);
        case EdgeType::CONTENDS: return process_contend_event(event);
    }
    // Reached when edge_type holds a value outside the four cases, so even an unexpected edge
    // value yields an event rather than null.
    return end_edge_event();
}

// Passes the raw record through the collector's Normalizer first, then applies the same dispatch
// as normalize.
std::unique_ptr<UnifiedEvent> EbpfNormalizer::normalize_raw(const velmor_event& raw) const {
    return normalize(Normalizer::normalize(raw));
}

std::unique_ptr<UnifiedEvent> EbpfNormalizer::process_spawn_event(const VelmorEvent& event) const {
    auto out = relation(SemanticCategory::ProcessSpawn, "spawn");
    set_both_actors(*out, event);
    return out;
}

std::unique_ptr<UnifiedEvent> EbpfNormalizer::process_block_event(const VelmorEvent& event) const {
    auto out = relation(SemanticCategory::Synchronization, "block");
    set_both_actors(*out, event);
    // The address is stored as decimal text because metadata_text reads only string values.
    out->set_metadata("lock_addr", std::to_string(event.address));
    return out;
}

std::unique_ptr<UnifiedEvent> EbpfNormalizer::process_feed_event(const VelmorEvent& event) const {
    auto out = relation(SemanticCategory::DataFlow, "feed");
    set_both_actors(*out, event);
    out->set_metadata("inode", std::to_string(event.inode));
    return out;
}

std::unique_ptr<UnifiedEvent> EbpfNormalizer::process_contend_event(const VelmorEvent& event) const {
    auto out = relation(SemanticCategory::Synchronization, "contend");
    set_both_actors(*out, event);
    out->set_metadata("dev_major", std::to_string(event.dev_major));
    out->set_metadata("dev_minor", std::to_string(event.dev_minor));
    return out;
}

std::unique_ptr<UnifiedEvent> EbpfNormalizer::process_exit_event(const VelmorEvent& event) const {
    auto out = relation(SemanticCategory::ProcessExit, "exit");
    // An exit names only the exiting process, so no target actor is set.
    out->set_source_actor(process_actor(event.pid, event.process_name));
    return out;
}

std::unique_ptr<UnifiedEvent> EbpfNormalizer::end_edge_event() const {
    // Gets LOW priority and only an operation: no category, no actors and no metadata.
    auto out = std::make_unique<UnifiedEvent>(kSource, event_bus::EventPriority::LOW);
    out->set_operation("end_edge");
    return out;
}

}  // namespace velmor::normalization
