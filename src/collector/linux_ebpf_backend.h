// The Linux eBPF backend and its object reader. This build carries no eBPF
// programs, so the backend refuses to start and the collector falls back to
// the simulation backend; the reader reports itself unsupported.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector_backend.h"
#include "collector/collector_event.h"
#include "collector/observation_emitter.h"
#include "config/velmor_config.h"
#include "util/thread_safe_queue.h"

namespace velmor {

class BpfTracer;

struct EbpfReaderConfig {
    std::string bpf_obj_dir;
    std::uint32_t ring_buf_sz = 0;
};

class EbpfReader {
public:
    EbpfReader(ThreadSafeQueue<VelmorEvent>& queue, const EbpfReaderConfig& config);
    ~EbpfReader();

    // Logs "eBPF not supported on this platform." and answers false.
    bool start();
    void stop();

    // "<directory>/<name>.bpf.o" when that file opens for reading, else the
    // ".o" path when that one does, else the ".bpf.o" path. No "/" is added to
    // an empty directory or one that already ends in "/".
    static std::string resolve_object_path(const std::string& directory, const std::string& name);

    bool load_tracer(BpfTracer& tracer, const std::string& name);
    void poll_loop();

private:
    ThreadSafeQueue<VelmorEvent>& queue_;
    std::string obj_dir_;
    std::uint32_t ring_buf_sz_;
    std::vector<std::string> loaded_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    ObservationEmitter emitter_;
    std::uint64_t events_read_ = 0;
    std::uint64_t events_lost_ = 0;
};

class LinuxEbpfBackend final : public ICollectorBackend {
public:
    LinuxEbpfBackend(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config);
    ~LinuxEbpfBackend() override;

    // Logs its ERROR and answers false: nothing starts.
    bool start() override;
    void stop() override;
    const char* id() const override { return "linux-ebpf"; }
    const char* mode() const override { return "live-ebpf"; }
    CollectorCapabilities capabilities() const override { return {}; }

private:
    ThreadSafeQueue<VelmorEvent>& queue_;
    VelmorConfig config_;
    std::unique_ptr<EbpfReader> reader_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace velmor
