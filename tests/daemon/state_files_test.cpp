// The real daemon meets something other than its own file in a state file's
// place: a FIFO (which would hold a blocking open forever) or a link to
// /dev/zero (which would be read without end). Start-up must go on as if the
// file were absent, with the entry kept aside for the user to look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "daemon_fixture.h"
#include "support/kept_copies.h"

namespace velmor::testing::daemon {
namespace {

// Peak resident memory of a live process, in KiB (0 when unreadable).
std::uint64_t peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

TEST(StateFiles, FifoOrLinkToDevZeroIsKeptAsideAndStartUpGoesOn) {
    struct Plant {
        const char* name;
        std::function<void(const std::string&)> make;
        fs::file_type type;
    } plants[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink},
    };
    for (const char* file : {"activity.json", "identity.json", "velmor.snapshot"}) {
        for (const auto& plant : plants) {
            SCOPED_TRACE(std::string(file) + " as " + plant.name);
            VelmordRunner runner;
            const fs::path velmor_dir = runner.home().path() / ".velmor";
            fs::create_directories(velmor_dir);
            fs::permissions(velmor_dir, fs::perms::owner_all);
            const std::string path = (velmor_dir / file).string();
            plant.make(path);

            std::uint64_t peak_kib = 0;
            ChildResult r = runner.run({}, [&](pid_t pid) {
                ASSERT_TRUE(wait_started(runner, pid)) << "start-up held: " << runner.output_so_far();
                peak_kib = peak_rss_kib(pid);
                ::kill(pid, SIGTERM);
            });
            ASSERT_TRUE(r.exited) << r.out;
            EXPECT_EQ(r.status, 0);
            const std::string kept = velmor::testing::only_copy(path);
            EXPECT_TRUE(contains(r.out, "; kept as " + kept + "\n")) << r.out;
            EXPECT_EQ(fs::symlink_status(kept).type(), plant.type);
            // Reading /dev/zero would have taken gigabytes before anything else.
            EXPECT_LT(peak_kib, 1024u * 1024u);
            // The daemon's own file took the place: a regular file, or none yet.
            const auto now = fs::symlink_status(path).type();
            EXPECT_TRUE(now == fs::file_type::regular || now == fs::file_type::not_found);
        }
    }
}

}  // namespace
}  // namespace velmor::testing::daemon
