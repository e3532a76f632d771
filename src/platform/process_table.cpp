// The proc-root process table.

#include "platform/process_table.h"

#include "platform/proc_listpids.h"
#include "platform/proc_name.h"

namespace velmor::platform {

// Each method forwards to the matching free reader with the root given at construction, so one
// table always reads one proc tree.
std::vector<std::uint32_t> ProcfsProcessTable::list_pids() { return list_pid_entries(root_); }

std::optional<ProcStat> ProcfsProcessTable::stat(std::uint32_t pid) { return read_proc_stat(pid, root_); }

std::string ProcfsProcessTable::name(std::uint32_t pid) { return proc_name(pid, root_); }

}  // namespace velmor::platform
