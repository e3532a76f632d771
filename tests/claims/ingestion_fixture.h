// A claim-ingestion rig: private HOME, a real log, graph, corroborator and
// journal on one manual clock, and helpers to drop claim files and wait.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "activity/activity_store.h"
#include "claims/agent_corroborator.h"
#include "claims/agent_ingestion_service.h"
#include "claims/logged_claims.h"
#include "graph/temporal_graph.h"
#include "privacy/privacy_manager.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "wal/wal.h"
#include "wal/wal_format.h"

namespace velmor::testing {

// The copies of the claims-folder entry `name` kept in `failed_dir`, oldest
// first: "<name>.<UTC>" and "<name>.<UTC>-N".
inline std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& failed_dir, const std::string& name) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(failed_dir, ec)) {
        const std::string f = e.path().filename().string();
        if (f.size() < name.size() + 17 || f.compare(0, name.size() + 1, name + ".") != 0) continue;
        const std::string tail = f.substr(name.size() + 1);
        if (tail[8] == 'T' && tail[15] == 'Z' && (tail.size() == 16 || tail[16] == '-')) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
        const std::string x = a.filename().string(), y = b.filename().string();
        return x.size() != y.size() ? x.size() < y.size() : x < y;  // "-10" after "-9"
    });
    return out;
}

// When the file at `path` was made, as the file system keeps it (what a claim
// file's id is made from); 0 where it keeps none.
inline std::int64_t birth_ns_of(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return 0;
    if ((sx.stx_mask & STATX_BTIME) == 0) return 0;
    return static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000LL + sx.stx_btime.tv_nsec;
}

// Claim frames per logged id, over every generation beside the log.
inline std::map<std::string, int> logged_claim_ids(const std::string& log) {
    std::map<std::string, int> out;
    for (const std::string& path : {log + wal::kPreSnapshotSuffix, log + wal::kRotatedSuffix, log}) {
        const std::string bytes = read_file(path);
        std::size_t at = wal::kFileHeaderSize;
        while (at + wal::kFrameOverhead <= bytes.size()) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
            const std::uint32_t len = wal::load_u32(p + 16);
            if (p[6] == wal::kDataFrame && wal::is_claim_record(p + 60, len))
                ++out[wal::decode_claim_record(p + 60, len).claim_id];
            at += wal::kFrameOverhead + len;
        }
    }
    return out;
}

struct IngestionRig {
    TempDir dir;
    ManualClock clock;
    std::string claims_dir = dir.file("home/claims");
    std::unique_ptr<wal::Wal> log;
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
    AgentCorroborator corroborator{1500, clock};
    activity::ActivityStore journal{dir.file("home/activity.json"), clock};
    std::unique_ptr<AgentIngestionService> service;

    explicit IngestionRig(std::vector<std::string> allowlist = {}, bool enabled = true) {
        std::filesystem::create_directories(dir.file("home"));
        setenv("HOME", dir.file("home").c_str(), 1);
        setenv("VELMOR_HMAC_KEY", dir.file("home/hmac.key").c_str(), 1);
        PrivacyManager::get_instance().configure(PrivacyConfig{});
        log = std::make_unique<wal::Wal>(dir.file("home/velmor.wal"), 2);
        graph.restoring = false;
        service = std::make_unique<AgentIngestionService>(*log, graph, corroborator, "~/claims", 1500, enabled,
                                                          std::move(allowlist), clock);
    }
    ~IngestionRig() {
        service.reset();
        PrivacyManager::get_instance().configure(PrivacyConfig{});
    }

    // A daemon start on the log at `log_path` (the rig's own when empty): a
    // fresh log object and service, the log copying the listed claims before it
    // moves a file aside, and the claims on disk read back. Returns how many
    // claim frames were read.
    std::size_t restart(std::vector<std::string> allowlist = {}, std::string log_path = {},
                        wal::WalOptions options = {}) {
        if (log_path.empty()) log_path = log ? log->path() : dir.file("home/velmor.wal");
        service.reset();
        log.reset();
        log = std::make_unique<wal::Wal>(log_path, 2, std::move(options));
        service = std::make_unique<AgentIngestionService>(*log, graph, corroborator, "~/claims", 1500, true,
                                                          std::move(allowlist), clock);
        log->set_claim_source([this] { return service->query_claims("", 0, ""); });
        return restore_logged_claims(log_path, *service);
    }

    AgentPeerIdentity self() const {
        AgentPeerIdentity p;
        p.uid = static_cast<std::uint32_t>(::getuid());
        p.pid = static_cast<std::int32_t>(::getpid());
        return p;
    }
    std::string drop(const std::string& name, const std::string& json) { return dir.write("home/claims/" + name, json); }
};

}  // namespace velmor::testing
