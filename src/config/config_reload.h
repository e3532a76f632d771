// What a live configuration reload hands to the running components. The daemon
// implements it over the components it runs; every call is optional, so a
// component that is not built simply ignores it.
#pragma once

#include <cstdint>
#include <string>

#include "modes/operational_mode.h"

namespace velmor {

class ReloadTargets {
public:
    virtual ~ReloadTargets() = default;
    virtual void set_ttl_ns(std::uint64_t) {}
    virtual void set_prune_interval(std::uint64_t) {}
    virtual void set_compress_interval(std::uint64_t) {}
    virtual void set_mode(OperationalMode, bool /*pinned*/) {}
    virtual void set_max_pids_observe(int) {}
    virtual void set_max_pids_quiet(int) {}
    virtual void set_attention_weights(float, float, float, float) {}
    virtual void set_attention_alert_threshold(float) {}
    virtual void set_attention_window_ns(std::uint64_t) {}
    virtual void set_reasoning_timeout_ms(std::uint32_t) {}
    virtual void set_inference_min_confidence(float) {}
    virtual void set_storage_promotion_interval(std::int64_t) {}
};

}  // namespace velmor
