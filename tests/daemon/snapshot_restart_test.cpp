// The graph snapshot across restarts of the real daemon: what each edge was
// (grade, backend, unclaimed flag, claim id) survives an orderly stop and a
// crash after a snapshot, for the live collector, the Endpoint Security door
// and an inferred edge; a snapshot asked for by query is trusted after a crash;
// a snapshot planted in its place is kept aside with the reason; a giant costs
// the daemon little memory to refuse; one it has not the memory to hold is
// kept aside and the daemon starts without it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "collector/esf_client.h"
#include "collector/raw_event.h"
#include "daemon_fixture.h"
#include "graph/snapshot_format.h"
#include "ipc/ipc_fixture.h"
#include "live_processes.h"
#include "wal/snapshot_seal.h"
#include "web_daemon.h"

namespace velmor::testing::daemon {
namespace {

using nlohmann::json;
namespace snap = snapshot_format;

// The snapshot files kept aside beside `snapshot` (their seals left out).
std::vector<std::string> kept_aside(const std::string& snapshot) {
    std::vector<std::string> out;
    const fs::path dir = fs::path(snapshot).parent_path();
    const std::string name = fs::path(snapshot).filename().string();
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string f = e.path().filename().string();
        if ((f.starts_with(name + ".bad-") || f.starts_with(name + ".untrusted-")) && !f.ends_with(".seal"))
            out.push_back(e.path().string());
    }
    return out;
}

json ask(const VelmordRunner& runner, const std::string& text) {
    return parse_reply(round_trip(runner.home().file(".velmor/velmor.sock"), text + "\n"));
}

// A small well-formed snapshot, as the daemon writes them.
std::string well_formed_snapshot() {
    TempDir dir;
    TemporalGraph g(3600, 0.01f);
    {
        std::unique_lock lock(g.mutex);
        const std::uint64_t a = g.get_or_create_entity(0x900001, "planted_a", 1'700'000'000'000'000'000ULL).id;
        const std::uint64_t b = g.get_or_create_entity(0x900002, "planted_b", 1'700'000'000'000'000'000ULL).id;
        CausalEdge e;
        e.type = EdgeType::FEEDS;
        e.src_id = a;
        e.dst_id = b;
        e.start_ts = 1'700'000'000'000'000'100ULL;
        g.add_edge(e);
    }
    EXPECT_TRUE(g.snapshot(dir.file("s")));
    return read_file(dir.file("s"));
}

void write_text(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A home whose data folder exists and is private, as the daemon makes it.
std::string private_data_folder(const VelmordRunner& runner) {
    const std::string velmor = runner.home().file(".velmor");
    fs::create_directories(velmor);
    fs::permissions(velmor, fs::perms::owner_all);
    return velmor;
}

// Truncated, garbage, zero-filled or wrongly sealed, with or without a log key:
// never loaded, kept aside once with an ERROR naming why, before the daemon's
// own snapshot takes the place; the next start loads the daemon's own.
TEST(SnapshotRestart, PlantedSnapshotsAreKeptAsideOnceWithTheReason) {
    const std::string good = well_formed_snapshot();
    ASSERT_GT(good.size(), snap::kHeaderSize);
    struct Variant {
        const char* name;
        std::function<void(const std::string& snapshot)> plant;
        const char* why_keyed;
        const char* why_unkeyed;
    } variants[] = {
        {"truncated", [&](const std::string& s) { write_text(s, good.substr(0, good.size() / 2)); },
         "cannot be loaded: it is truncated: its header notes a body of", nullptr},
        {"garbage",
         [](const std::string& s) {
             std::string text;
             while (text.size() < 4096) text += "this is no graph snapshot; ";
             write_text(s, text);
         },
         "cannot be loaded: it does not start with the snapshot magic", nullptr},
        {"zero-filled", [](const std::string& s) { write_text(s, std::string(4096, '\0')); },
         "cannot be loaded: it does not start with the snapshot magic", nullptr},
        {"wrong seal",
         [&](const std::string& s) {
             write_text(s, good);
             write_text(wal::snapshot_seal_path(s), std::string(32, '\x5a'));
         },
         "is not trusted: it does not match its seal",
         "is not trusted: it is sealed (" /* ...velmor.snapshot.seal), but there is no log key */},
    };
    for (bool keyed : {true, false}) {
        for (const Variant& v : variants) {
            SCOPED_TRACE(std::string(v.name) + (keyed ? ", key present" : ", no key"));
            VelmordRunner runner;
            const std::string velmor = private_data_folder(runner);
            const std::string snapshot = velmor + "/velmor.snapshot";
            if (keyed) wal::FileKeyProvider(key_path_for(velmor)).get_key();
            v.plant(snapshot);
            const std::string planted = read_file(snapshot);

            auto first = start_and_stop(runner, {"-s"});
            EXPECT_EQ(first.status, 0) << first.out;
            const std::string why = keyed || v.why_unkeyed == nullptr ? v.why_keyed : v.why_unkeyed;
            EXPECT_TRUE(contains(first.out, "[ERROR] [Daemon] Snapshot " + snapshot + " " + why)) << first.out;
            EXPECT_FALSE(contains(first.out, "Snapshot loaded from")) << first.out;
            auto kept = kept_aside(snapshot);
            ASSERT_EQ(kept.size(), 1u) << first.out;
            EXPECT_EQ(read_file(kept[0]), planted) << "kept as found";
            EXPECT_TRUE(contains(first.out, "kept it as " + kept[0])) << first.out;
            EXPECT_TRUE(fs::exists(snapshot)) << "the final snapshot took the place";

            auto second = start_and_stop(runner, {"-s"});
            EXPECT_EQ(second.status, 0) << second.out;
            EXPECT_TRUE(contains(second.out, "Snapshot loaded from: " + snapshot)) << second.out;
            EXPECT_FALSE(contains(second.out, "[ERROR] [Daemon] Snapshot")) << second.out;
            EXPECT_EQ(kept_aside(snapshot), kept) << "kept once";
        }
    }
}

// SNAPSHOT goes through the daemon's sealed writer: a crash right after it
// leaves a snapshot the next start trusts and loads.
TEST(SnapshotRestart, SnapshotByQueryIsTrustedAfterACrash) {
    VelmordRunner runner;
    const std::string snapshot = runner.home().file(".velmor/velmor.snapshot");
    auto crashed = runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        const json reply = ask(runner, "SNAPSHOT");
        EXPECT_EQ(reply.value("status", ""), "ok") << reply.dump();
        EXPECT_EQ(reply.value("snapshot_path", ""), snapshot) << reply.dump();
        ::kill(pid, SIGKILL);
    });
    EXPECT_FALSE(crashed.exited);
    ASSERT_TRUE(fs::exists(snapshot));
    EXPECT_TRUE(fs::exists(wal::snapshot_seal_path(snapshot)));

    auto next = start_and_stop(runner, {"-s"});
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_TRUE(contains(next.out, "Snapshot loaded from: " + snapshot)) << next.out;
    EXPECT_FALSE(contains(next.out, "not trusted")) << next.out;
    EXPECT_TRUE(kept_aside(snapshot).empty());
}

// A sparse file of nearly 2 GiB (under the size cap) in the snapshot's place:
// refused with what the header shows, or the checksum read through one small
// buffer, never by holding the file. The peak is the daemon's whole, taken
// once it has started.
TEST(SnapshotRestart, AGiantSparseSnapshotIsRefusedWithinItsMemory) {
    const std::uint64_t size = snap::kMaxFileBytes - 4096;
    struct Giant {
        const char* name;
        bool header;
        const char* why;
    } giants[] = {
        {"zeros", false, "it does not start with the snapshot magic"},
        {"snapshot header, then zeros", true, "its body does not match its checksum"},
    };
    for (const Giant& g : giants) {
        SCOPED_TRACE(g.name);
        VelmordRunner runner;
        const std::string velmor = private_data_folder(runner);
        const std::string snapshot = velmor + "/velmor.snapshot";
        wal::FileKeyProvider(key_path_for(velmor)).get_key();
        {
            std::ofstream out(snapshot, std::ios::binary);
            if (g.header) {
                unsigned char h[snap::kHeaderSize] = {};
                snap::store_u32(h + snap::kOffMagic, snap::kMagic);
                snap::store_u32(h + snap::kOffVersion, 2);
                snap::store_u32(h + snap::kOffBodyCrc, 0x12345678);
                out.write(reinterpret_cast<const char*>(h), sizeof h);
            }
        }
        fs::resize_file(snapshot, size);
        std::uint64_t peak_kib = 0;
        auto result = runner.run({"-s"}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
            peak_kib = resident_peak_kib(pid);
            ::kill(pid, SIGTERM);
        });
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(contains(result.out, "[ERROR] [Daemon] Snapshot " + snapshot + " cannot be loaded: " + g.why))
            << result.out;
        EXPECT_GT(peak_kib, 0u);
        EXPECT_LT(peak_kib, 256u * 1024u) << "peak resident memory in KiB";
        auto kept = kept_aside(snapshot);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(fs::file_size(kept[0]), size);
    }
}

// An unsealed snapshot (there is no log key, so it is trusted) of 150,000
// entities, each with 16 attributes and 16 state changes: well formed, and
// about ten times its 54 MB in memory.
std::string snapshot_of_many_entities() {
    std::string body;
    snap::BufWriter w(body);
    const std::uint64_t entities = 150'000;
    body.reserve(entities * 370);
    w.u64(entities);
    for (std::uint64_t id = 1; id <= entities; ++id) {
        w.u64(id);
        w.u8(0);
        w.u32(static_cast<std::uint32_t>(id));
        w.u64(0);
        w.str("planted");
        for (std::uint64_t v : {std::uint64_t{1}, std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{1}}) w.u64(v);
        w.f32(1.0f);
        w.u32(16);
        for (char k = 'a'; k < 'a' + 16; ++k) {
            w.str(std::string(1, k));
            w.str("");
        }
        w.u32(16);
        for (std::uint64_t i = 0; i < 16; ++i) {
            w.u64(i);
            w.str("");
            w.str("");
            w.str("");
        }
    }
    w.u64(0);
    std::string file(snap::kHeaderSize, '\0');
    auto* h = reinterpret_cast<unsigned char*>(file.data());
    snap::store_u32(h + snap::kOffMagic, snap::kMagic);
    snap::store_u32(h + snap::kOffVersion, 2);
    snap::store_u32(h + snap::kOffBodyCrc, snap::crc32(body.data(), body.size()));
    return file + body;
}

// The daemon is given less memory than the snapshot needs, but enough to run:
// the start used to die of std::bad_alloc (SIGABRT) and leave the file for the
// next start to die on. Now the file is kept aside as found, an ERROR says why,
// and the daemon rebuilds from its log and serves.
TEST(SnapshotRestart, ASnapshotTooLargeForItsMemoryIsKeptAsideAndTheDaemonStarts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer maps more than any data limit a daemon can start under";
#endif
    VelmordRunner runner;
    const std::string velmor = private_data_folder(runner);
    const std::string snapshot = velmor + "/velmor.snapshot";
    const std::string planted = snapshot_of_many_entities();
    write_text(snapshot, planted);
    // The limit counts what is mapped: the allocator's per-thread cache would
    // keep the top of the heap mapped after the failed load, where the daemon's
    // threads then need room for their stacks. Without the cache, the memory
    // the load gives back is unmapped, as it is freed on a machine short of it.
    runner.env["GLIBC_TUNABLES"] = "glibc.malloc.tcache_count=0";

    // The child takes the limit with it; this process has its own back at once.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_DATA, &own), 0);
    rlimit tight = own;
    tight.rlim_cur = 320ULL << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_DATA, &tight), 0);
    json info;
    auto result = runner.run({"-s"}, [&](pid_t pid) {
        ::setrlimit(RLIMIT_DATA, &own);
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        info = ask(runner, "SHOW INFO");
        ::kill(pid, SIGTERM);
    });
    ::setrlimit(RLIMIT_DATA, &own);

    ASSERT_TRUE(result.exited) << result.out << result.err;
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(contains(result.out, "[ERROR] [Daemon] Snapshot " + snapshot +
                                         " cannot be loaded: it needs more memory than the daemon could get "
                                         "(an allocation failed while "))
        << result.out;
    EXPECT_FALSE(contains(result.out, "Snapshot loaded from")) << result.out;
    EXPECT_TRUE(info.contains("daemon_status")) << info.dump();
    auto kept = kept_aside(snapshot);
    ASSERT_EQ(kept.size(), 1u) << result.out;
    EXPECT_TRUE(kept[0].starts_with(snapshot + ".bad-")) << kept[0];
    EXPECT_TRUE(contains(result.out, "kept it as " + kept[0])) << result.out;
    EXPECT_TRUE(read_file(kept[0]) == planted) << "kept as found";
}

// ---- what an edge was, across restarts ------------------------------------

// The Endpoint Security extension's end of its socket: listens where the
// daemon's client looks, and sends frames to whichever daemon connected last.
class FakeEsfExtension {
public:
    explicit FakeEsfExtension(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
    }
    ~FakeEsfExtension() {
        if (peer_ >= 0) ::close(peer_);
        ::close(fd_);
    }
    bool accept_daemon(std::chrono::seconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) <= 0) return false;
        if (peer_ >= 0) ::close(peer_);
        peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return peer_ >= 0;
    }
    // One BLOCK record: `pid` waits on something `target` holds.
    bool send_block(pid_t pid, pid_t target, std::uint64_t address) {
        velmor_event e{};
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        e.timestamp_ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
        e.kind = static_cast<std::uint8_t>(RawEventKind::BLOCK);
        e.pid = static_cast<std::uint32_t>(pid);
        e.target_pid = static_cast<std::uint32_t>(target);
        e.address = address;
        std::string frame(EsfFrameLayout::kHeaderSize, '\0');
        snap::store_u32(reinterpret_cast<unsigned char*>(frame.data()), EsfFrameLayout::kMagic);
        frame[4] = static_cast<char>(EsfFrameLayout::kVersion);
        snap::store_u32(reinterpret_cast<unsigned char*>(frame.data()) + 8, sizeof e);
        frame.append(reinterpret_cast<const char*>(&e), sizeof e);
        return peer_ >= 0 && ::send(peer_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

private:
    int fd_ = -1;
    int peer_ = -1;
};

// What one edge was, as a reader of the daemon sees it.
using EdgeWas = std::tuple<std::string /*type*/, std::string /*grade*/, std::string /*backend*/, bool /*unclaimed*/,
                           std::string /*claim id*/>;

std::uint32_t pid_of_entity(std::uint64_t id) { return static_cast<std::uint32_t>((id >> 32) & 0xFFFFFF); }

class LiveDaemon {
public:
    LiveDaemon() {
        web_root_.write("index.html", "<html></html>\n");
        port_ = free_port();
        runner_.env["VELMOR_WEB_ENABLED"] = "true";
        runner_.exit_wait = std::chrono::seconds(30);
        runner_.cwd().write("velmor.conf", "web_port=" + std::to_string(port_) + "\nweb_root=" +
                                               web_root_.path().string() + "\nvelmor_mode=investigate\n");
        private_data_folder(runner_);
    }
    VelmordRunner& runner() { return runner_; }
    std::string esf_socket() const { return runner_.home().file(".velmor/velmor-esf.sock"); }

    json get(const std::string& path) const {
        const std::string body = command_output("curl -q -s --max-time 15 'http://127.0.0.1:" + std::to_string(port_) +
                                                path + "'");
        return json::accept(body) ? json::parse(body) : json();
    }

    // Every edge that starts or ends at one of the pids, through GET
    // /api/v1/graph page by page. The live graph changes between pages, so a
    // page may shift past an edge: `want` edges missed are looked for again.
    std::map<std::uint64_t, EdgeWas> graph_edges(const std::set<std::uint32_t>& pids,
                                                 const std::set<std::uint64_t>& want = {}) const {
        std::map<std::uint64_t, EdgeWas> out;
        for (int attempt = 0; attempt < 20; ++attempt) {
            for (std::uint64_t offset = 0;; offset += 500) {
                const json page = get("/api/v1/graph?offset=" + std::to_string(offset) + "&limit=500");
                if (!page.contains("edges")) break;
                for (const json& e : page["edges"]) {
                    if (!pids.count(pid_of_entity(e["src_id"])) && !pids.count(pid_of_entity(e["dst_id"]))) continue;
                    out[e["id"].get<std::uint64_t>()] =
                        EdgeWas{e["type"], e["evidence_grade"], e["source_backend"], e["unclaimed"],
                                e.value("attributed_claim_id", "")};
                }
                if (!page["pagination"].value("has_more_edges", false)) break;
            }
            bool all = true;
            for (std::uint64_t id : want) all = all && out.count(id);
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return out;
    }

    // SHOW BLOCKERS and WHY over the socket, reduced to what a restart must keep.
    std::multiset<std::string> blockers(pid_t src) const {
        std::multiset<std::string> out;
        for (const json& b : ask(runner_, "SHOW BLOCKERS").value("blockers", json::array())) {
            if (b.value("src_pid", 0) != src) continue;
            out.insert(std::to_string(b.value("dst_pid", 0)) + " " + b.value("edge", "") + " " +
                       b.value("evidence_grade", "") + " " + b.value("source_backend", ""));
        }
        return out;
    }
    std::string why(pid_t pid) const {
        const json reply = ask(runner_, "WHY pid=" + std::to_string(pid));
        std::string out = reply.value("status", "") + ":";
        for (const json& step : reply.value("chain", json::array()))
            out += " " + step.value("entity", "") + "/" + std::to_string(step.value("pid", 0)) + "/" +
                   (step["edge"].is_null() ? std::string("-") : step["edge"].get<std::string>());
        return out;
    }

private:
    VelmordRunner runner_;
    TempDir web_root_;
    std::uint16_t port_ = 0;
};

bool has_edge(const std::map<std::uint64_t, EdgeWas>& edges, const std::string& type, const std::string& grade,
              const std::string& backend) {
    for (const auto& [id, e] : edges)
        if (std::get<0>(e) == type && std::get<1>(e) == grade && std::get<2>(e) == backend) return true;
    return false;
}

// Every edge of `before` is in `after` as it was.
void expect_kept(const std::map<std::uint64_t, EdgeWas>& before, const std::map<std::uint64_t, EdgeWas>& after) {
    for (const auto& [id, was] : before) {
        auto it = after.find(id);
        if (it == after.end()) {
            ADD_FAILURE() << "edge " << id << " (" << std::get<0>(was) << " " << std::get<1>(was) << ") is gone";
            continue;
        }
        EXPECT_EQ(it->second, was) << "edge " << id;
    }
}

std::set<std::uint64_t> ids_of(const std::map<std::uint64_t, EdgeWas>& edges) {
    std::set<std::uint64_t> out;
    for (const auto& [id, e] : edges) out.insert(id);
    return out;
}

TEST(SnapshotRestart, WhatEachEdgeWasSurvivesStopAndCrash) {
    LiveDaemon daemon;
    FakeEsfExtension extension(daemon.esf_socket());
    LiveProcesses processes(600);
    const pid_t shell = processes.shell_with_children();
    const pid_t writer = processes.writer_with_three_pipes();
    ASSERT_GT(shell, 0);
    ASSERT_GT(writer, 0);
    const std::set<std::uint32_t> pids = {static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(shell),
                                          static_cast<std::uint32_t>(writer)};
    auto& runner = daemon.runner();

    // 1. The live collector (process watcher L3, pipe sampler L2), the extension
    //    (L4) and the inference engine (L1, no backend) each leave an edge.
    std::map<std::uint64_t, EdgeWas> before;
    std::multiset<std::string> blockers_before;
    std::string why_before;
    auto first = runner.run({}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        ASSERT_TRUE(extension.accept_daemon(std::chrono::seconds(30))) << runner.output_so_far();
        ASSERT_TRUE(extension.send_block(shell, writer, 0xabc));
        const bool all = wait_until(
            [&] {
                before = daemon.graph_edges(pids);
                return has_edge(before, "BLOCKS", "L4", "darwin-esf") && has_edge(before, "FEEDS", "L2", "darwin-fd") &&
                       has_edge(before, "SPAWNS", "L3", "darwin") && has_edge(before, "SPAWNS", "L1", "");
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(all) << "edges seen: " << before.size();
        blockers_before = daemon.blockers(shell);
        why_before = daemon.why(shell);
        ::kill(pid, SIGTERM);
    });
    ASSERT_TRUE(first.exited) << first.out;
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_FALSE(blockers_before.empty());
    EXPECT_TRUE(blockers_before.count(std::to_string(writer) + " BLOCKS L4 darwin-esf")) << *blockers_before.begin();

    // 2. After SIGTERM and a restart; then a snapshot on request and a crash.
    std::map<std::uint64_t, EdgeWas> before_crash;
    auto second = runner.run({}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        EXPECT_TRUE(contains(runner.output_so_far(), "Snapshot loaded from: ")) << runner.output_so_far();
        expect_kept(before, daemon.graph_edges(pids, ids_of(before)));
        EXPECT_EQ(daemon.blockers(shell), blockers_before);
        EXPECT_EQ(daemon.why(shell), why_before);

        before_crash = daemon.graph_edges(pids);
        ::kill(pid, SIGUSR1);
        EXPECT_TRUE(wait_until([&] { return contains(runner.output_so_far(), "Snapshot written successfully."); },
                               std::chrono::seconds(30)));
        ::kill(pid, SIGKILL);
    });
    EXPECT_FALSE(second.exited);

    // 3. After the crash: the snapshot holds them; the log adds what came later.
    auto third = runner.run({}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        EXPECT_TRUE(contains(runner.output_so_far(), "Snapshot loaded from: ")) << runner.output_so_far();
        expect_kept(before_crash, daemon.graph_edges(pids, ids_of(before_crash)));
        EXPECT_EQ(daemon.blockers(shell), blockers_before);
        EXPECT_EQ(daemon.why(shell), why_before);
        ::kill(pid, SIGTERM);
    });
    EXPECT_TRUE(third.exited) << third.out;
    EXPECT_FALSE(contains(third.out, "not trusted")) << third.out;
}

}  // namespace
}  // namespace velmor::testing::daemon
