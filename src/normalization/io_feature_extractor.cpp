// I/O features; each is read independently, and a bad value skips only itself.

#include "normalization/io_feature_extractor.h"

#include "normalization/metadata_text.h"

namespace velmor::normalization {

FeatureMap IoFeatureExtractor::extract(const UnifiedEvent& event) {
    FeatureMap features;

    // The actor's own inode is the better witness; the metadata is consulted
    // only when the actor has none, not when its value is unreadable.
    const auto& attributes = event.get_source_actor().attributes;
    auto attr = attributes.find("inode");
    if (attr != attributes.end()) {
        if (auto inode = to_u64(attr->second)) features["inode_id"] = static_cast<float>(*inode);
    } else if (std::string text = metadata_text(event, "inode"); !text.empty()) {
        if (auto inode = to_u64(text)) features["inode_id"] = static_cast<float>(*inode);
    }

    std::string start_text = metadata_text(event, "start_ts");
    std::string end_text = metadata_text(event, "end_ts");
    // Both timestamps must be present; one alone gives no duration.
    if (!start_text.empty() && !end_text.empty()) {
        auto start = to_u64(start_text);
        auto end = to_u64(end_text);
        // When the end comes before the start, the duration is skipped rather than wrapped around
        // as unsigned.
        if (start && end && *end >= *start) {
            // Integer division truncates: a start of 1,000,000,000 and an end of 1,002,500,000
            // give 2,500,000 ns, which becomes 2 ms.
            features["block_duration_ms"] = static_cast<float>((*end - *start) / 1'000'000);
        }
    }

    if (std::string text = metadata_text(event, "io_wait_ns"); !text.empty()) {
        // Truncates to whole milliseconds in the same way, so a wait under 1 ms becomes 0.
        if (auto wait = to_u64(text)) features["io_wait_duration_ms"] = static_cast<float>(*wait / 1'000'000);
    }

    if (std::string text = metadata_text(event, "io_bytes"); !text.empty()) {
        if (auto bytes = to_u64(text)) features["io_bytes"] = static_cast<float>(*bytes);
    }

    auto bytes = features.find("io_bytes");
    auto duration = features.find("block_duration_ms");
    // Uses only features already set above. Because the duration is truncated, a block shorter
    // than 1 ms gets no rate; 4096 bytes over 2 ms give 4096 / 0.002 = 2,048,000.
    if (bytes != features.end() && duration != features.end() && duration->second > 0.0f) {
        features["bytes_per_sec"] = bytes->second / (duration->second / 1000.0f);
    }

    if (std::string text = metadata_text(event, "feed_frequency_hz"); !text.empty()) {
        if (auto hz = to_float(text)) features["feed_frequency_hz"] = *hz;
    }
    if (std::string text = metadata_text(event, "device_queue_depth"); !text.empty()) {
        if (auto depth = to_float(text)) features["device_queue_depth"] = *depth;
    }
    return features;
}

}  // namespace velmor::normalization
