// The interface through which the daemon starts, restarts and stops the
// connectors (application focus, git, calendar), and the description each
// gives of itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::connectors {

struct ConnectorManifest {
    std::string id;  // stable; used in the daemon's log lines
    std::string display_name;
    std::vector<std::string> required_permissions;
    std::int32_t ordinal = 0;
};

class Connector {
public:
    virtual ~Connector() = default;
    virtual ConnectorManifest manifest() const = 0;
    // Both harmless when repeated.
    virtual void start() = 0;
    virtual void stop() = 0;
    // False also after a poll thread failed, so the supervision loop restarts it.
    virtual bool is_running() const = 0;
};

}  // namespace velmor::connectors
