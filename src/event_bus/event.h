// Base of every event carried by the in-process bus. Each concrete class
// declares VELMOR_EVENT_TYPE(ClassName) to get its name and its type id (the
// address of a per-class marker), the key of typed subscriptions.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmor::event_bus {

enum class EventPriority : std::uint8_t { LOW = 0, NORMAL = 1, HIGH = 2 };

using EventTypeId = const void*;

class Event {
public:
    Event(std::string source, EventPriority priority)
        : timestamp(static_cast<std::int64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()) *
                    1000),
          priority(priority),
          source(std::move(source)) {}
    virtual ~Event() = default;

    virtual const char* get_type_name() const = 0;
    virtual EventTypeId get_type_id() const = 0;

    bool has_metadata(const std::string& key) const { return metadata.count(key) != 0; }
    std::any get_metadata(const std::string& key) const {
        auto it = metadata.find(key);
        return it == metadata.end() ? std::any{} : it->second;
    }
    void set_metadata(const std::string& key, std::any value) { metadata[key] = std::move(value); }

    std::int64_t timestamp;
    EventPriority priority;
    std::string source;
    std::unordered_map<std::string, std::any> metadata;
};

}  // namespace velmor::event_bus

// Gives a concrete event class its static and virtual type id and its name.
#define VELMOR_EVENT_TYPE(ClassName)                                                       \
public:                                                                                    \
    static ::velmor::event_bus::EventTypeId get_static_type_id() {                         \
        static const char _type_sentinel_ = 0;                                             \
        return &_type_sentinel_;                                                           \
    }                                                                                      \
    ::velmor::event_bus::EventTypeId get_type_id() const override { return get_static_type_id(); } \
    const char* get_type_name() const override { return #ClassName; }
