// The eBPF backend as this build carries it: unavailable.

#include "collector/linux_ebpf_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include "logging/logging.h"

namespace velmor {

namespace {

bool opens_for_reading(const std::string& path) {
    // The file is opened read-only, nonblocking so a FIFO cannot hang the open, with
    // close-on-exec, and closed at once: only whether the open succeeded matters.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

EbpfReader::EbpfReader(ThreadSafeQueue<VelmorEvent>& queue, const EbpfReaderConfig& config)
    : queue_(queue), obj_dir_(config.bpf_obj_dir), ring_buf_sz_(config.ring_buf_sz), emitter_(queue) {}

EbpfReader::~EbpfReader() { stop(); }

bool EbpfReader::start() {
    // A call while the reader is running answers true. Otherwise the flag is set, then cleared
    // after the log line, so a refused start leaves running_ false.
    if (running_.exchange(true)) return true;
    Logger::log(LogLevel::ERROR, "EbpfReader", "eBPF not supported on this platform.");
    running_.store(false);
    return false;
}

void EbpfReader::stop() {
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
    loaded_.clear();
}

// For ("/opt/bpf", "net"), this tries "/opt/bpf/net.bpf.o", then "/opt/bpf/net.o", and otherwise
// returns the first path, which then need not exist.
std::string EbpfReader::resolve_object_path(const std::string& directory, const std::string& name) {
    std::string base = directory;
    if (!base.empty() && base.back() != '/') base += '/';
    base += name;
    std::string bpf = base + ".bpf.o";
    if (opens_for_reading(bpf)) return bpf;
    std::string plain = base + ".o";
    if (opens_for_reading(plain)) return plain;
    return bpf;
}

bool EbpfReader::load_tracer(BpfTracer&, const std::string&) { return false; }

void EbpfReader::poll_loop() {}

LinuxEbpfBackend::LinuxEbpfBackend(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config)
    : queue_(queue), config_(config) {}

LinuxEbpfBackend::~LinuxEbpfBackend() { stop(); }

bool LinuxEbpfBackend::start() {
    Logger::log(LogLevel::ERROR, "Collector", "eBPF backend unavailable on this platform build");
    return false;
}

void LinuxEbpfBackend::stop() {
    // start() never sets running_, so this returns at once.
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
}

}  // namespace velmor
