// The process table as the process watcher sees it: the list of pids, and per
// pid its stat line and short name. An interface so tests can stand a fake
// table behind the watcher; ProcfsProcessTable reads a proc root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc_pidinfo.h"

namespace velmor::platform {

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // Every listed pid above 0, in no particular order; empty when the listing fails.
    virtual std::vector<std::uint32_t> list_pids() = 0;
    // Nothing when the process is gone or its stat line unreadable.
    virtual std::optional<ProcStat> stat(std::uint32_t pid) = 0;
    // The short name; empty when unknown.
    virtual std::string name(std::uint32_t pid) = 0;
};

class ProcfsProcessTable final : public ProcessTable {
public:
    explicit ProcfsProcessTable(std::string proc_root = "/proc") : root_(std::move(proc_root)) {}
    std::vector<std::uint32_t> list_pids() override;
    std::optional<ProcStat> stat(std::uint32_t pid) override;
    std::string name(std::uint32_t pid) override;

private:
    std::string root_;
};

}  // namespace velmor::platform
