// Every kind of entry the claims folder can hold, through the real ingestion
// service (inotify and the periodic scan): each is taken, or set aside in
// failed/ with a WARN naming it, or left with a WARN said once; and pieces of
// one claim written in several steps are each kept.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingestion_fixture.h"
#include "support/log_capture.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using testing::IngestionRig;
using testing::kept_copies;
using testing::wait_until;

const std::string kWholeClaim =
    R"({"agent_id":"filer","agent_session_id":"f","claim_type":"FILE_READ","claimed_action":{"path":"/srv/in.txt"}})";

enum class Outcome {
    TAKEN,        // read, logged, file gone
    SET_ASIDE,    // moved to failed/ as the entry itself, with a WARN naming it and its copy
    LEFT_WARNED,  // stays, named in one WARN
    NOT_OURS,     // no claim-file name: stays, never named
};

struct Entry {
    const char* name;
    std::function<void(const std::string& path)> make;
    Outcome outcome;
    const char* why = "";                     // in the WARN
    fs::file_type kept_as = fs::file_type::regular;
};

void write_at(const std::string& path, const std::string& text, std::int64_t mtime_s_from_now = 0) {
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    if (mtime_s_from_now != 0) {
        const timespec t{::time(nullptr) + mtime_s_from_now, 0};
        const timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

void bind_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the entry stays
}

TEST(ClaimFolderEntries, EachIsTakenOrNamedInAWarning) {
    testing::LogCapture logs;
    IngestionRig r;
    const std::string elsewhere = r.dir.write("elsewhere/valid.json", kWholeClaim);
    const bool root = ::geteuid() == 0;  // only root can give a file away
    std::vector<Entry> entries = {
        {"valid.claim.json", [](const std::string& p) { write_at(p, kWholeClaim); }, Outcome::TAKEN},
        {"old-valid.claim.json", [](const std::string& p) { write_at(p, kWholeClaim, -3600); }, Outcome::TAKEN},
        {"invalid.claim.json", [](const std::string& p) { write_at(p, "{not json"); }, Outcome::SET_ASIDE,
         "not a valid claim"},
        {"empty.claim.json", [](const std::string& p) { write_at(p, ""); }, Outcome::SET_ASIDE, "not a valid claim"},
        {"half.claim.json", [](const std::string& p) { write_at(p, kWholeClaim.substr(0, 30)); }, Outcome::SET_ASIDE,
         "not a valid claim"},
        {"future.claim.json", [](const std::string& p) { write_at(p, "{\"agent_id\":", 365LL * 86400); },
         Outcome::SET_ASIDE, "not a valid claim"},
        {"pipe.claim.json", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Outcome::SET_ASIDE,
         "not a regular file", fs::file_type::fifo},
        {"sock.claim.json", bind_socket, Outcome::SET_ASIDE, "not a regular file", fs::file_type::socket},
        {"dangling.claim.json", [&](const std::string& p) { fs::create_symlink(r.dir.file("nowhere"), p); },
         Outcome::SET_ASIDE, "symbolic link", fs::file_type::symlink},
        {"link.claim.json", [&](const std::string& p) { fs::create_symlink(elsewhere, p); }, Outcome::SET_ASIDE,
         "symbolic link", fs::file_type::symlink},
        {"dir.claim.json", [](const std::string& p) { fs::create_directories(p + "/inside"); }, Outcome::SET_ASIDE,
         "not a regular file", fs::file_type::directory},
        {"valid.claim.json.tmp", [](const std::string& p) { write_at(p, kWholeClaim); }, Outcome::NOT_OURS},
    };
    if (root) {
        entries.push_back({"theirs.claim.json",
                           [](const std::string& p) {
                               write_at(p, kWholeClaim);
                               ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                           },
                           Outcome::LEFT_WARNED, "owned by another user"});
    }
    fs::create_directories(r.claims_dir);
    for (const Entry& e : entries) e.make(r.claims_dir + "/" + e.name);
    const fs::path failed = r.claims_dir + "/failed";

    r.service->start();
    // One more entry, renamed in while the service runs.
    r.dir.write("staging/renamed.claim.json", kWholeClaim);
    fs::rename(r.dir.file("staging/renamed.claim.json"), r.claims_dir + "/renamed.claim.json");
    std::size_t taken = 1;
    for (const Entry& e : entries) taken += e.outcome == Outcome::TAKEN;
    auto judged = [&] {
        for (const Entry& e : entries) {
            if (e.outcome == Outcome::SET_ASIDE && kept_copies(failed, e.name).empty()) return false;
            if (e.outcome == Outcome::LEFT_WARNED && logs.count(e.name) == 0) return false;
        }
        return r.service->processed_claims() == taken;
    };
    // A file that is no claim waits two seconds from when it was first seen.
    ASSERT_TRUE(wait_until(judged, std::chrono::seconds(60)));
    // Later scans find what was left, and say nothing more of it.
    const std::uint64_t scans = r.service->scan_passes();
    ASSERT_TRUE(wait_until([&] { return r.service->scan_passes() >= scans + 3; }, std::chrono::seconds(60)));
    r.service->stop();

    const std::string text = logs.text();
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        const std::string in_folder = r.claims_dir + "/" + e.name;
        const auto copies = kept_copies(failed, e.name);
        switch (e.outcome) {
            case Outcome::TAKEN:
                EXPECT_FALSE(fs::exists(fs::symlink_status(in_folder)));
                EXPECT_TRUE(copies.empty());
                break;
            case Outcome::SET_ASIDE: {
                EXPECT_FALSE(fs::exists(fs::symlink_status(in_folder)));
                ASSERT_EQ(copies.size(), 1u);
                EXPECT_EQ(fs::symlink_status(copies[0]).type(), e.kept_as);
                const std::string line = "Claim file moved to failed (" + std::string(e.why) + "): " + e.name +
                                         " as failed/" + copies[0].filename().string();
                EXPECT_EQ(logs.count(line), 1u) << text;
                break;
            }
            case Outcome::LEFT_WARNED:
                EXPECT_TRUE(fs::exists(in_folder));
                EXPECT_EQ(logs.count("Claim file left in the claims folder (" + std::string(e.why) + "): " + e.name),
                          1u)
                    << text;
                break;
            case Outcome::NOT_OURS:
                EXPECT_TRUE(fs::exists(in_folder));
                EXPECT_EQ(logs.count(e.name), 0u) << text;
                break;
        }
    }
    // What was set aside kept its bytes; the link its target.
    EXPECT_EQ(testing::read_file(kept_copies(failed, "invalid.claim.json").at(0).string()), "{not json");
    EXPECT_EQ(fs::read_symlink(kept_copies(failed, "link.claim.json").at(0)), elsewhere);
    EXPECT_EQ(testing::read_file(elsewhere), kWholeClaim);
    EXPECT_TRUE(fs::exists(kept_copies(failed, "dir.claim.json").at(0) / "inside"));
    EXPECT_EQ(r.service->query_claims("f", 0, "").size(), taken);
}

// A claim written in two shell steps ("> name" then ">> name") is judged at its
// first close: both pieces end up in failed/, the second never replacing the first.
TEST(ClaimFolderEntries, PiecesClosedOneByOneAreEachKept) {
    IngestionRig r;
    r.service->start();
    ASSERT_TRUE(wait_until([&] { return r.service->scan_passes() > 0; }));
    const std::string path = r.claims_dir + "/steps.claim.json";
    const fs::path failed = r.claims_dir + "/failed";
    const std::string first = kWholeClaim.substr(0, 40), second = kWholeClaim.substr(40);
    auto write_piece = [&](const std::string& piece, int flags) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        ::close(fd);
    };
    write_piece(first, O_TRUNC);
    ASSERT_TRUE(wait_until([&] { return kept_copies(failed, "steps.claim.json").size() == 1; }));
    write_piece(second, O_APPEND);
    ASSERT_TRUE(wait_until([&] { return kept_copies(failed, "steps.claim.json").size() == 2; }));
    r.service->stop();
    const auto copies = kept_copies(failed, "steps.claim.json");
    EXPECT_EQ(testing::read_file(copies[0].string()), first);
    EXPECT_EQ(testing::read_file(copies[1].string()), second);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(r.service->processed_claims(), 0u);
}

}  // namespace
}  // namespace velmor
