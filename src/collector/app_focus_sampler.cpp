// Application-focus sampling over the X11 window list.

#include "collector/app_focus_sampler.h"

#include "collector/proc_stats.h"
#include "logging/logging.h"
#include "privacy/privacy_manager.h"

namespace velmor {

namespace {

bool owner_of(const platform::X11Window& w, int& pid, std::string& owner_name) {
    if (!w.pid || *w.pid <= 0 || *w.pid > 0x7fffffff) return false;
    if (!w.wm_class || w.wm_class->size() > platform::X11WindowReader::kMaxClassBytes) return false;
    pid = static_cast<int>(*w.pid);
    owner_name = *w.wm_class;
    return true;
}

}  // namespace

AppFocusSampler::AppFocusSampler(std::uint32_t interval, Callback callback, Options options)
    : interval_ms(interval == 0 ? kDefaultIntervalMs : interval),
      callback_(std::move(callback)),
      frontmost_(options.frontmost ? std::move(options.frontmost) : FrontmostSource(&AppFocusSampler::poll_frontmost)),
      clock_(options.clock ? options.clock : &util::SystemClock::instance()) {}

AppFocusSampler::~AppFocusSampler() { stop(); }

AppFocusSampler::Naming AppFocusSampler::default_naming() {
    return Naming{[](int pid, const std::string& owner) { return darwin::app_name_for_pid(pid, owner); },
                  [](const std::string& name) { return darwin::is_system_ui_process(name); }};
}

bool AppFocusSampler::choose_frontmost(const platform::X11Snapshot& snapshot, const Naming& naming,
                                       std::string& app_name, std::string& bundle_id, int& pid) {
    for (const auto& w : snapshot.stacking) {
        int owner_pid = 0;
        std::string owner;
        if (!w.normal_type || !owner_of(w, owner_pid, owner)) continue;
        std::string name = naming.app_name_for_pid(owner_pid, owner);
        if (name.empty() || naming.is_system_ui(name)) continue;
        app_name = std::move(name);
        bundle_id = std::move(owner);
        pid = owner_pid;
        return true;
    }
    if (!snapshot.active) return false;
    int owner_pid = 0;
    std::string owner;
    if (!owner_of(*snapshot.active, owner_pid, owner)) return false;
    std::string name = naming.app_name_for_pid(owner_pid, owner);
    if (name.empty() || naming.is_system_ui(name)) return false;
    app_name = std::move(name);
    bundle_id = std::move(owner);
    pid = owner_pid;
    return true;
}

bool AppFocusSampler::poll_frontmost(std::string& app_name, std::string& bundle_id, int& pid) {
    // One connection for the process; the reader drops and remakes it itself.
    static std::mutex mutex;
    static platform::X11WindowReader reader;
    static const Naming naming = default_naming();
    std::lock_guard lock(mutex);
    const auto snapshot = reader.read();
    if (!snapshot) return false;
    return choose_frontmost(*snapshot, naming, app_name, bundle_id, pid);
}

bool AppFocusSampler::start() {
    if (running_.exchange(true)) return true;
    thread_ = std::thread([this] { run_loop(); });
    Logger::log(LogLevel::INFO, "AppFocusSampler", "Started (interval_ms=" + std::to_string(interval_ms.load()) + ")");
    return true;
}

void AppFocusSampler::stop() {
    {
        std::lock_guard lock(wait_mutex_);
        if (!running_.exchange(false)) return;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void AppFocusSampler::run_loop() {
    while (running_.load()) {
        poll_and_dispatch();
        std::uint32_t interval = interval_ms.load();
        if (interval == 0) interval = kDefaultIntervalMs;
        std::unique_lock lock(wait_mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(interval), [this] { return !running_.load(); });
    }
}

void AppFocusSampler::poll_and_dispatch() {
    std::string name;
    std::string bundle;
    int pid = 0;
    if (!frontmost_(name, bundle, pid) || !callback_) return;
    PrivacyManager& privacy = PrivacyManager::get_instance();
    if (privacy.is_app_excluded(name)) return;
    if (!privacy.should_collect_app_focus()) return;
    callback_(name, bundle, pid, clock_->now_ns() / 1'000'000ULL);
}

}  // namespace velmor
