// Ready-made UnifiedEvents for the four relation kinds, for producers that build
// an event from its parts rather than from a collector event. Each has source
// "eBPF", priority 1, process actors and its metadata as decimal text; the
// trailing time argument is accepted for callers' convenience and not used:
// the event carries its construction time.
#pragma once

#include <cstdint>
#include <string>

#include "normalization/unified_event.h"

namespace velmor::normalization {

UnifiedEvent create_process_spawn_event(std::uint32_t parent_pid, const std::string& parent_name,
                                        std::uint32_t child_pid, const std::string& child_name,
                                        std::uint64_t time_ns);

// Note the order: the first process is the one waited on (the target actor),
// the second the waiting one (the source actor).
UnifiedEvent create_block_event(std::uint32_t holder_pid, const std::string& holder_name,
                                std::uint32_t waiter_pid, const std::string& waiter_name,
                                std::uint64_t lock_address, std::uint64_t time_ns);

UnifiedEvent create_feed_event(std::uint32_t sender_pid, const std::string& sender_name,
                               std::uint32_t receiver_pid, const std::string& receiver_name,
                               std::uint64_t inode, std::uint64_t time_ns);

UnifiedEvent create_contend_event(std::uint32_t first_pid, const std::string& first_name,
                                  std::uint32_t second_pid, const std::string& second_name,
                                  std::uint32_t dev_major, std::uint32_t dev_minor, std::uint64_t time_ns);

// A process actor: type 0, id "pid:<pid>", the name, no attributes.
Actor process_actor(std::uint32_t pid, const std::string& name);

}  // namespace velmor::normalization
