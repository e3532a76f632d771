// The four ready-made event builders.

#include "normalization/event_builders.h"

namespace velmor::normalization {

namespace {

// Builds by value, unlike EbpfNormalizer, which hands out heap events; the fields set here match
// what EbpfNormalizer's relation and set_both_actors produce.
UnifiedEvent make_relation(SemanticCategory category, const char* operation, const Actor& source,
                           const Actor& target) {
    // The source literal must stay equal to the "eBPF" kSource used by EbpfNormalizer.
    UnifiedEvent event("eBPF", event_bus::EventPriority::NORMAL);
    event.set_category(category);
    event.set_operation(operation);
    event.set_source_actor(source);
    event.set_target_actor(target);
    return event;
}

}  // namespace

Actor process_actor(std::uint32_t pid, const std::string& name) {
    Actor actor;
    // Type 0 differs from the network actor type 3 that NetworkFeatureExtractor requires, so
    // process actors never produce network features.
    actor.type = 0;
    // For pid 42 the id is "pid:42", which source_pid parses back to 42.
    actor.id = "pid:" + std::to_string(pid);
    actor.name = name;
    return actor;
}

UnifiedEvent create_process_spawn_event(std::uint32_t parent_pid, const std::string& parent_name,
                                        std::uint32_t child_pid, const std::string& child_name,
                                        std::uint64_t /*time_ns*/) {
    // The parent becomes the source actor and the child the target actor.
    return make_relation(SemanticCategory::ProcessSpawn, "spawn", process_actor(parent_pid, parent_name),
                         process_actor(child_pid, child_name));
}

UnifiedEvent create_block_event(std::uint32_t holder_pid, const std::string& holder_name,
                                std::uint32_t waiter_pid, const std::string& waiter_name,
                                std::uint64_t lock_address, std::uint64_t /*time_ns*/) {
    UnifiedEvent event = make_relation(SemanticCategory::Synchronization, "block",
                                       process_actor(waiter_pid, waiter_name),
                                       process_actor(holder_pid, holder_name));
    // Stored as decimal text, so an address of 0x1000 is stored as "4096"; metadata_text reads
    // only string values.
    event.set_metadata("lock_addr", std::to_string(lock_address));
    return event;
}

UnifiedEvent create_feed_event(std::uint32_t sender_pid, const std::string& sender_name,
                               std::uint32_t receiver_pid, const std::string& receiver_name,
                               std::uint64_t inode, std::uint64_t /*time_ns*/) {
    UnifiedEvent event = make_relation(SemanticCategory::DataFlow, "feed", process_actor(sender_pid, sender_name),
                                       process_actor(receiver_pid, receiver_name));
    // IoFeatureExtractor reads this key only when the source actor has no "inode" attribute.
    event.set_metadata("inode", std::to_string(inode));
    return event;
}

UnifiedEvent create_contend_event(std::uint32_t first_pid, const std::string& first_name,
                                  std::uint32_t second_pid, const std::string& second_name,
                                  std::uint32_t dev_major, std::uint32_t dev_minor, std::uint64_t /*time_ns*/) {
    // The first process becomes the source actor and the second the target actor, in argument
    // order.
    UnifiedEvent event = make_relation(SemanticCategory::Synchronization, "contend",
                                       process_actor(first_pid, first_name),
                                       process_actor(second_pid, second_name));
    event.set_metadata("dev_major", std::to_string(dev_major));
    event.set_metadata("dev_minor", std::to_string(dev_minor));
    return event;
}

}  // namespace velmor::normalization
