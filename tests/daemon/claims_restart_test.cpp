// Graded agent claims as the running daemon keeps them: AGENT ACTIVITY on the
// socket lists the same claims after an orderly stop and after a kill, each
// claim file once whatever its times do, a claim file stays in the claims
// folder while the log cannot take its claim, and a "failed" folder that is a
// link is left as it is.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tmpfs_mount.h"
#include "daemon_fixture.h"

namespace velmor::testing::daemon {
namespace {

// One listed claim as AGENT ACTIVITY shows it; the id as the log keeps it
// (its first 16 characters), since a claim read back from the log has no more.
using ShownClaim = std::tuple<std::string, std::string, std::string, std::uint64_t, std::string, std::string>;

std::string ask(const std::string& socket_path, const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (reply.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// The claims AGENT ACTIVITY lists, sorted; nothing when it gave no answer.
std::optional<std::vector<ShownClaim>> agent_activity(const std::string& socket_path) {
    const std::string reply = ask(socket_path, "AGENT ACTIVITY\n");
    const auto doc = nlohmann::json::parse(reply, nullptr, false);
    if (doc.is_discarded() || doc.value("status", "") != "ok" || !doc.contains("agent_claims")) return std::nullopt;
    std::vector<ShownClaim> out;
    for (const auto& c : doc["agent_claims"]) {
        out.emplace_back(c["claim_id"].get<std::string>().substr(0, 16), c["agent_session_id"].get<std::string>(),
                         c["claim_type"].get<std::string>(), c["reported_at_ns"].get<std::uint64_t>(),
                         c["evidence_grade"].get<std::string>(), c["claimed_action"]["path"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct ClaimDaemon {
    VelmordRunner runner;
    std::string socket = runner.home().file(".velmor/velmor.sock");
    std::string claims_dir = runner.home().file(".config/velmor/claims");
    int dropped = 0;

    // `argv_bytes` pads the claim: its record then needs that much room in the log.
    // Each file appears whole, as an agent should drop it: the daemon's pass over
    // the folder takes any file it finds, and one caught between its creation and
    // its text would be set aside as no claim.
    void drop(int count, const std::string& session, std::size_t argv_bytes = 0) {
        for (int i = 0; i < count; ++i, ++dropped) {
            const std::string name = "c" + std::to_string(dropped);
            runner.home().replace(".config/velmor/claims/" + name + ".claim.json",
                                  R"({"agent_id":"coder","agent_session_id":")" + session +
                                      R"(","claim_type":"FILE_WRITE","reported_at_ns":)" +
                                      std::to_string(1'700'000'000'000'000'000ULL + static_cast<std::uint64_t>(dropped)) +
                                      R"(,"claimed_action":{"path":"/srv/)" + name + R"(.txt","argv":")" +
                                      std::string(argv_bytes, 'a') + R"("}})");
        }
    }

    // The listed claims once AGENT ACTIVITY shows `count` of them.
    std::vector<ShownClaim> wait_listed(std::size_t count) {
        std::vector<ShownClaim> last;
        wait_until(
            [&] {
                auto listed = agent_activity(socket);
                if (listed) last = *listed;
                return listed && listed->size() == count;
            },
            std::chrono::seconds(20));
        return last;
    }

    // What AGENT ACTIVITY lists right after another start, stopped at once.
    std::optional<std::vector<ShownClaim>> listed_after_a_start() {
        std::optional<std::vector<ShownClaim>> after;
        runner.run({"-s"}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
            after = agent_activity(socket);
            kill(pid, SIGTERM);
        });
        return after;
    }

    int claim_files() const {
        int n = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(claims_dir, ec))
            if (entry.is_regular_file()) ++n;
        return n;
    }
};

TEST(ClaimsAcrossRestarts, AgentActivityListsTheSameGradedClaimsAfterStopAndKill) {
    ClaimDaemon d;
    std::vector<ShownClaim> before;
    auto first = d.runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(d.runner, pid)) << d.runner.output_so_far();
        d.drop(4, "one");
        before = d.wait_listed(4);
        kill(pid, SIGTERM);
    });
    ASSERT_EQ(before.size(), 4u) << first.out;
    EXPECT_EQ(first.status, 0) << first.out;

    // After the orderly stop: the same claims with their grades; then more, and a kill.
    auto second = d.runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(d.runner, pid)) << d.runner.output_so_far();
        EXPECT_EQ(agent_activity(d.socket), before);
        d.drop(3, "two");
        before = d.wait_listed(7);
        kill(pid, SIGKILL);
    });
    ASSERT_EQ(before.size(), 7u) << second.out;

    // After the kill, and after two more starts (a kill and a stop) that each
    // reset the log: the same seven, none twice. A file the kill left behind
    // after its claim was logged is deleted without being listed again.
    for (int signal : {SIGKILL, SIGTERM}) {
        std::optional<std::vector<ShownClaim>> after;
        std::optional<std::vector<ShownClaim>> settled;
        d.runner.run({"-s"}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(d.runner, pid)) << d.runner.output_so_far();
            after = agent_activity(d.socket);
            if (signal == SIGTERM) {
                EXPECT_TRUE(wait_until([&] { return d.claim_files() == 0; }));
                settled = agent_activity(d.socket);
            }
            kill(pid, signal);
        });
        EXPECT_EQ(after, before) << "after a start ended by signal " << signal;
        if (signal == SIGTERM) {
            EXPECT_EQ(settled, before);
        }
    }
}

// Claim files dropped as a copy from another file system drops them (Python's
// shutil.move: written and closed under their name, then given the times of
// the file copied), and touched again while the daemon takes them: each is
// listed once, and still once after a kill and a start.
TEST(ClaimsAcrossRestarts, FilesGivenNewTimesAfterTheyAreReadAreListedOnce) {
    ClaimDaemon d;
    constexpr int kFiles = 20;
    auto set_times = [](const std::string& path, std::time_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);  // gone already: taken
    };
    std::vector<ShownClaim> listed;
    auto first = d.runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(d.runner, pid)) << d.runner.output_so_far();
        std::vector<std::string> paths;
        for (int i = 0; i < kFiles; ++i) {
            paths.push_back(d.claims_dir + "/moved" + std::to_string(i) + ".claim.json");
            std::ofstream(paths.back(), std::ios::binary)
                << R"({"agent_id":"coder","agent_session_id":"moved","claim_type":"FILE_WRITE","reported_at_ns":)" +
                       std::to_string(1'700'000'000'000'000'000ULL + static_cast<std::uint64_t>(i)) +
                       R"(,"claimed_action":{"path":"/srv/moved.txt"}})";
            set_times(paths.back(), 1'600'000'000);
        }
        for (const std::string& path : paths) set_times(path, ::time(nullptr));
        EXPECT_TRUE(wait_until([&] { return d.claim_files() == 0; })) << d.runner.output_so_far();
        listed = d.wait_listed(kFiles);
        kill(pid, SIGKILL);
    });
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kFiles)) << first.out;

    EXPECT_EQ(d.listed_after_a_start(), listed);
}

// The claims folder's "failed" a link to a folder elsewhere, holding files
// whose names look like kept copies: that folder keeps its mode and every
// file, refused claim files stay in the claims folder, valid ones are still
// listed, and the daemon says so in one WARN.
TEST(ClaimsAcrossRestarts, AFailedFolderThatIsALinkIsLeftAsItIs) {
    ClaimDaemon d;
    TempDir elsewhere;
    fs::permissions(elsewhere.path(), fs::perms(0755));
    for (int i = 0; i < 20; ++i)
        elsewhere.write("bad0.claim.json.20261214T124520Z" + (i == 0 ? std::string() : "-" + std::to_string(i)),
                        "theirs " + std::to_string(i));
    auto outside = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(elsewhere.path()))
            out[e.path().filename().string()] = read_file(e.path().string());
        return out;
    };
    const auto before = outside();
    fs::create_directories(d.claims_dir);
    fs::create_symlink(elsewhere.path(), d.claims_dir + "/failed");
    // Refused at the first pass over the folder: their time lies well back.
    for (int i = 0; i < 3; ++i) {
        const std::string path = d.claims_dir + "/bad" + std::to_string(i) + ".claim.json";
        std::ofstream(path, std::ios::binary) << "not a claim";
        const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    d.drop(1, "link");
    auto run = d.runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(d.runner, pid)) << d.runner.output_so_far();
        ASSERT_EQ(d.wait_listed(1).size(), 1u) << d.runner.output_so_far();
        // Taken by a later pass than the one that listed the refused files.
        d.drop(1, "link");
        ASSERT_EQ(d.wait_listed(2).size(), 2u) << d.runner.output_so_far();
        kill(pid, SIGTERM);
    });
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(mode_of(elsewhere.path().string()), 0755u);
    EXPECT_EQ(outside(), before);
    EXPECT_TRUE(fs::is_symlink(d.claims_dir + "/failed"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_file(d.claims_dir + "/bad" + std::to_string(i) + ".claim.json"), "not a claim") << i;
    EXPECT_EQ(count_of(run.out, "is a symbolic link"), 1u) << run.out;
    EXPECT_FALSE(contains(run.out, "moved to failed")) << run.out;
    EXPECT_FALSE(contains(run.out, "Removed the oldest kept-aside copy")) << run.out;
}

using velmor::testing::StateMount;
using velmor::testing::fill;

// The log's folder full: claim files stay, unlisted, for as long as it is;
// once there is room each is logged, listed and deleted, and a restart lists them.
TEST(ClaimsAcrossRestarts, ClaimFilesWaitWhileTheLogFolderIsFull) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for the log";
    ClaimDaemon d;
    // The log alone on its file system, so nothing else frees room in it.
    StateMount state(d.runner.home().file("logfs"), "size=4m,mode=0700");
    if (!state.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    d.runner.env["VELMOR_WAL"] = d.runner.home().file("logfs/velmor.wal");
    const std::string filler = d.runner.home().file("logfs/filler");
    // Larger than a page: whatever room the log's last page has left, such a
    // claim's frame needs a page the full file system does not have.
    const std::size_t big = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<ShownClaim> listed;
    auto full = d.runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(d.runner, pid)) << d.runner.output_so_far();
        fill(filler);
        d.drop(5, "full", big);
        ASSERT_TRUE(wait_until([&] { return contains(d.runner.output_so_far(), "The log could not store"); }))
            << d.runner.output_so_far();
        // Several passes over the folder while it stays full: no file goes, no claim is listed.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(d.claim_files(), 5);
        EXPECT_EQ(agent_activity(d.socket), std::vector<ShownClaim>{});

        fs::remove(filler);
        fs::remove(filler + ".tail");
        listed = d.wait_listed(5);
        EXPECT_TRUE(wait_until([&] { return d.claim_files() == 0; }));
        kill(pid, SIGTERM);
    });
    ASSERT_EQ(listed.size(), 5u) << full.out;
    EXPECT_EQ(full.status, 0) << full.out;

    EXPECT_EQ(d.listed_after_a_start(), listed);
}

}  // namespace
}  // namespace velmor::testing::daemon
