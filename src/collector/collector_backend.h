// The interface every collector backend implements, with the capability flags
// it reports and the providers the daemon hands down to the pipe-link sampler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmor {

class AdaptiveSampler;

struct CollectorCapabilities {
    std::uint8_t spawns = 0;
    std::uint8_t blocks = 0;
    std::uint8_t feeds = 0;
    std::uint8_t contends = 0;
    std::uint8_t proc_exit = 0;
};

// Either callable may be empty. Passed and stored by value.
struct FdSamplerPriorityContext {
    std::function<int()> focused_pid;            // 0 when no application is focused
    std::function<std::vector<int>()> hot_pids;  // pids in open graph edges
};

class ICollectorBackend {
public:
    virtual ~ICollectorBackend() = default;
    // True when the backend is running afterwards.
    virtual bool start() = 0;
    // Does nothing when not running.
    virtual void stop() = 0;
    virtual const char* id() const = 0;
    virtual const char* mode() const = 0;
    virtual bool is_simulation() const { return false; }
    virtual CollectorCapabilities capabilities() const = 0;
    virtual void set_adaptive_sampler(AdaptiveSampler*) {}
    virtual void set_fd_priority_context(FdSamplerPriorityContext) {}
    virtual std::uint32_t fd_last_sampled_count() const { return 0; }
};

// "spawns", "blocks", "feeds", "contends", "proc_exit" of the set flags, in that
// order, joined by ","; "none" when no flag is set.
std::string format_collector_capabilities(const CollectorCapabilities& caps);

}  // namespace velmor
