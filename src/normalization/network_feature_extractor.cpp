// Network features and per-pid byte-rate windows.

#include "normalization/network_feature_extractor.h"

#include <algorithm>

#include "normalization/metadata_text.h"

namespace velmor::normalization {

namespace {

// Only events whose source actor has this type get network features or rate samples.
constexpr std::uint8_t kNetworkActor = 3;
// The window length is ten seconds, in nanoseconds, matching the event timestamps passed to
// record_sample.
constexpr std::uint64_t kWindowNs = 10'000'000'000ULL;
constexpr std::size_t kMinSweepSize = 4096;

}  // namespace

void NetworkFeatureExtractor::record_sample(std::uint32_t pid, std::uint64_t time_ns,
                                            std::uint64_t bytes_received, std::uint64_t bytes_sent) {
    // The sweep runs before the insert and only once the map reaches sweep_at_, so its full scan
    // is spread over many samples.
    if (pid_windows_.size() >= sweep_at_) forget_idle_pids(time_ns);
    auto& samples = pid_windows_[pid].samples;
    // With samples at 0 s, 5 s and 12 s, the new 12 s sample drops the 0 s one (12 > 10) and keeps
    // the 5 s one (7 s old).
    samples.push_back({time_ns, bytes_received, bytes_sent});
    while (!samples.empty() && time_ns - samples.front().time_ns > kWindowNs) samples.pop_front();
}

// A window whose newest sample is out of range would be emptied by the pid's
// next sample anyway, so dropping it changes no answer and keeps the map from
// holding one window for every pid ever seen.
void NetworkFeatureExtractor::forget_idle_pids(std::uint64_t now) {
    for (auto it = pid_windows_.begin(); it != pid_windows_.end();) {
        const auto& samples = it->second.samples;
        if (samples.empty() || now - samples.back().time_ns > kWindowNs) {
            it = pid_windows_.erase(it);
        } else {
            ++it;
        }
    }
    // The next sweep waits until the map doubles, with 4096 as a floor: 5000 surviving pids move
    // the threshold to 10000.
    sweep_at_ = std::max(kMinSweepSize, pid_windows_.size() * 2);
}

void NetworkFeatureExtractor::compute_rates(std::uint32_t pid, float& in_rate, float& out_rate) const {
    in_rate = 0.0f;
    out_rate = 0.0f;
    auto it = pid_windows_.find(pid);
    // A single sample has no span, so both rates stay 0.
    if (it == pid_windows_.end() || it->second.samples.size() < 2) return;
    const auto& samples = it->second.samples;
    std::uint64_t received = 0, sent = 0;
    for (const auto& s : samples) {
        received += s.bytes_received;
        sent += s.bytes_sent;
    }
    // The byte sums include the oldest sample, but the span starts at it. Two samples of 1000
    // received bytes at 0 s and 2 s give 2000 / 2 = 1000 bytes/s.
    double span = static_cast<double>(samples.back().time_ns - samples.front().time_ns) / 1e9;
    // Equal timestamps give a span of 0. The negated test also returns when span is not a number.
    if (!(span > 0.0)) return;
    in_rate = static_cast<float>(static_cast<double>(received) / span);
    out_rate = static_cast<float>(static_cast<double>(sent) / span);
}

FeatureMap NetworkFeatureExtractor::extract(const UnifiedEvent& event) {
    FeatureMap features;
    if (event.get_source_actor().type != kNetworkActor) return features;
    // Defaults to pid 0 when the actor id holds no readable number.
    std::uint32_t pid = source_pid(event).value_or(0);

    if (std::string text = metadata_text(event, "connection_count"); !text.empty()) {
        if (auto count = to_float(text)) features["connection_count"] = *count;
    }
    std::uint64_t sent = 0, received = 0;
    // No empty check is needed here, because to_u64 of "" reads no digits and gives nothing.
    if (auto value = to_u64(metadata_text(event, "bytes_sent"))) {
        sent = *value;
        features["bytes_sent"] = static_cast<float>(sent);
    }
    if (auto value = to_u64(metadata_text(event, "bytes_received"))) {
        received = *value;
        features["bytes_received"] = static_cast<float>(received);
    }
    if (std::string text = metadata_text(event, "remote_port"); !text.empty()) {
        if (auto port = to_float(text)) features["remote_port"] = *port;
    }

    if (pid != 0) {
        // Absent byte counts are recorded as 0, so such an event still widens the window's span
        // and lowers the rates.
        record_sample(pid, static_cast<std::uint64_t>(event.timestamp), received, sent);
        float in_rate = 0.0f, out_rate = 0.0f;
        compute_rates(pid, in_rate, out_rate);
        // Only positive rates are added, so an idle or single-sample pid adds no rate keys.
        if (in_rate > 0.0f) features["bytes_in_per_sec"] = in_rate;
        if (out_rate > 0.0f) features["bytes_out_per_sec"] = out_rate;
    }
    return features;
}

}  // namespace velmor::normalization
