// Turns one collector event into the UnifiedEvent the perception engines
// receive over the bus. Holds no state: the result depends only on the argument.
#pragma once

#include <memory>

#include "collector/collector_event.h"
#include "collector/raw_event.h"
#include "normalization/unified_event.h"

namespace velmor::normalization {

class EbpfNormalizer {
public:
    EbpfNormalizer() = default;

    // Never empty. An exit wins over a close; a close wins over the edge type.
    std::unique_ptr<UnifiedEvent> normalize(const VelmorEvent& event) const;
    // Normalizes the raw record for the collector queue first.
    std::unique_ptr<UnifiedEvent> normalize_raw(const velmor_event& raw) const;

    std::unique_ptr<UnifiedEvent> process_spawn_event(const VelmorEvent& event) const;
    std::unique_ptr<UnifiedEvent> process_block_event(const VelmorEvent& event) const;
    std::unique_ptr<UnifiedEvent> process_feed_event(const VelmorEvent& event) const;
    std::unique_ptr<UnifiedEvent> process_contend_event(const VelmorEvent& event) const;
    std::unique_ptr<UnifiedEvent> process_exit_event(const VelmorEvent& event) const;

private:
    std::unique_ptr<UnifiedEvent> end_edge_event() const;
};

}  // namespace velmor::normalization
