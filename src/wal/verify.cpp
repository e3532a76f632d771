// The `verify` sub-command; see verify.h.
#include "wal/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "config/velmor_config.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "util/paths.h"
#include "wal/key_providers.h"
#include "wal/replay.h"

namespace velmor::wal {
namespace {

std::string pad_left(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

void print_verify_report(const ReplayResult& result, const std::string& path, std::ostream& out) {
    out << "velmor verify \u2014 WAL integrity report\n";
    out << "File   : " << path << "\n";
    out << "Entries: " << result.entries_applied << " events replayed\n";
    out << "Checkpoints verified up to sequence: " << result.last_checkpoint_seq << "\n";
    // Frames a crash left after the last checkpoint: nothing vouches for them
    // yet, but there are too few to be anything else.
    if (result.unsealed_tail > 0)
        out << "Unsealed tail: " << result.unsealed_tail << " data frame(s) after the last checkpoint\n";
    // Numbers a full or failing disk kept out of the log: not a break; what
    // those frames changed is in no log file, only in a snapshot written later.
    for (const DroppedStretch& d : result.dropped) {
        const std::uint64_t n = d.last - d.first + 1;
        out << "Dropped: sequence " << (n == 1 ? std::to_string(d.first)
                                               : std::to_string(d.first) + " to " + std::to_string(d.last))
            << " (" << n << " frame(s) the writer could not write)\n";
    }
    if (result.dropped_not_listed > 0)
        out << "Dropped: " << result.dropped_not_listed << " further stretch(es) not listed\n";
    out << "\n";
    if (result.ok) {
        out << "Status : OK\n";
        return;
    }
    out << "Status : FAILED \u2014 " << result.break_count() << " integrity break(s) detected\n\n";
    if (result.breaks.empty()) return;
    out << "  SEQ       KIND             DETAIL\n";
    out << "  --------  ---------------  " << std::string(48, '-') << "\n";
    for (const IntegrityBreak& b : result.breaks)
        out << "  " << pad_left(std::to_string(b.seq), 8) << "  " << pad_left(b.kind, 15) << "  " << b.message
            << "\n";
}

int run_verify(int argc, char** argv) {
    std::string config_path = "velmor.conf";
    std::string wal_path;
    for (int i = 2; i + 1 < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--config") {
            config_path = argv[++i];
        } else if (arg == "--wal") {
            wal_path = argv[++i];
        }
    }
    VelmorConfig config;
    if (config.read_file(config_path) == VelmorConfig::FileStatus::REFUSED) {
        // Its ERROR names the file; guessing the log on defaults could verify the wrong one.
        std::cerr << "velmor verify: cannot read configuration file: " << config_path << "\n";
        return 2;
    }
    config.apply_env();
    // Only the log path is needed; the daemon's folder creation is left out so
    // that a verify run changes nothing on disk.
    if (wal_path.empty()) wal_path = util::expand_home(config.wal_path);

    // Without blocking (a FIFO) and only a regular file (a device would read as
    // an endless or empty log).
    int probe = ::open(wal_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    bool readable = probe >= 0 && ::fstat(probe, &st) == 0 && S_ISREG(st.st_mode);
    if (probe >= 0) ::close(probe);
    if (!readable) {
        std::cerr << "velmor verify: cannot open WAL file: " << wal_path << "\n";
        return 2;
    }

    // The report is the output; progress lines would only be noise around it.
    if (static_cast<int>(Logger::get_min_level()) < static_cast<int>(LogLevel::WARN))
        Logger::set_min_level(LogLevel::WARN);

    TemporalGraph graph(0, 0.0f);
    auto keys = make_hmac_key_provider(KeyAccess::READ_ONLY);
    ReplayOptions options;
    options.checkpoint_interval = config.wal_checkpoint_interval;
    options.version1_is_break = keys->has_key();
    ReplayOutcome outcome = replay_log(wal_path, graph, *keys, options);
    print_verify_report(outcome.result, wal_path, std::cout);
    std::cout.flush();
    return outcome.result.ok ? 0 : 1;
}

}  // namespace velmor::wal
