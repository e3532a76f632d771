// The daemon's snapshot write; see sealed_snapshot.h.
#include "wal/sealed_snapshot.h"

#include <optional>

#include "logging/logging.h"
#include "wal/snapshot_seal.h"
#include "wal/wal.h"

namespace velmor::wal {

SealedSnapshot write_sealed_snapshot(const TemporalGraph& graph, Wal& wal, const std::string& path,
                                     std::uint64_t budget_ns) {
    SealedSnapshot out;
    std::optional<SnapshotSealWriter> sealer;
    auto seal = [&](const std::string& file) {
        try {
            sealer.emplace(path, wal.keys().get_key());
            return sealer->seal_before_install(file);
        } catch (const std::exception& e) {
            out.why = std::string("it cannot be sealed: ") + e.what();
            return false;
        }
    };
    // Read under the graph's lock, so the file and its position agree however
    // long the copy takes; settled after, outside the lock.
    auto settle = [&](std::uint64_t position) { return out.position = wal.settle_snapshot_position(position); };
    out.written = graph.snapshot(path, [&wal] { return wal.snapshot_position(); }, budget_ns, seal, settle);
    if (!out.written) return out;
    // A seal file left holding both seals is sound; the next write settles it.
    if (!sealer->settle())
        Logger::log(LogLevel::DEBUG, "Snapshot", "Snapshot seal file keeps the previous seal until the next snapshot");
    // The log may let go of the frames before it only once they are on disk here.
    wal.note_snapshot_covers(out.position);
    return out;
}

}  // namespace velmor::wal
