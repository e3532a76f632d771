// `velmord verify [--wal <path>] [--config <path>]`: replays a log into a
// scratch graph and prints its integrity report. It only reads: no header is
// written into the log and no key is created.
#pragma once

#include <ostream>
#include <string>

#include "wal/replay_result.h"

namespace velmor::wal {

// argv[1] is "verify". Exit status: 0 intact, 1 breaks or an unknown version,
// 2 when the log cannot be opened.
int run_verify(int argc, char** argv);

void print_verify_report(const ReplayResult& result, const std::string& path, std::ostream& out);

}  // namespace velmor::wal
