// A claim file is logged once, through the real ingestion service: whatever
// happens to it between its read and its delete (touched, its times set after
// it was closed, written again, renamed over), and wherever a stop cuts the
// service between read, log and delete before the next start. Other bytes or
// another file under the name are another claim, logged once too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ingestion_fixture.h"
#include "util/atomic_write.h"

namespace velmor::claim_once_test {
namespace {

using testing::IngestionRig;
using testing::wait_until;
namespace fs = std::filesystem;

const std::string kClaim =
    R"({"agent_id":"filer","agent_session_id":"once","claim_type":"FILE_READ","claimed_action":{"path":"/srv/a.txt"}})";
// The same length as kClaim: written in place, only the bytes differ.
const std::string kOther =
    R"({"agent_id":"filer","agent_session_id":"once","claim_type":"FILE_READ","claimed_action":{"path":"/srv/b.txt"}})";
constexpr const char* kName = "once.claim.json";

// What happens to the claim file at one instant.
using Action = std::function<void(const std::string& claims_dir)>;

void set_times(const std::string& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const Action kTouched = [](const std::string& d) { set_times(d + "/" + kName, ::time(nullptr) + 60); };
// As a copy from another file system does (Python's shutil.move): the file is
// written and closed first, then given the times of the one it copies.
const Action kTimesSetAfterClose = [](const std::string& d) { set_times(d + "/" + kName, 1'600'000'000); };
const Action kOwnBytesAgain = [](const std::string& d) { write_file(d + "/" + kName, kClaim); };
const Action kOtherBytesTimeKept = [](const std::string& d) {
    struct stat st {};
    ASSERT_EQ(::stat((d + "/" + kName).c_str(), &st), 0);
    write_file(d + "/" + kName, kOther);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/" + kName).c_str(), times, 0), 0);
};
void rename_in(const std::string& d, const std::string& text) {
    write_file(d + "/staged", text);
    fs::rename(d + "/staged", d + "/" + kName);
}
const Action kOtherRenamedOver = [](const std::string& d) { rename_in(d, kOther); };
const Action kSameBytesRenamedOver = [](const std::string& d) { rename_in(d, kClaim); };

// ---- the service's steps, seen by a test -------------------------------------

// Runs one action at the first time a step is reached. An action at the read
// ("claim file queued") is done before the claim is logged, however the two
// threads run.
struct AtStep {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::string step;
    std::function<void()> action;
    bool armed = false;
    bool done = false;
};
AtStep at_step;

void on_step(const char* step) {
    std::unique_lock lk(at_step.mutex);
    if (at_step.armed && at_step.step == step) {
        at_step.armed = false;
        lk.unlock();
        at_step.action();
        lk.lock();
        at_step.done = true;
        at_step.done_cv.notify_all();
    } else if (std::strcmp(step, "claim logged") == 0 && at_step.step == "claim file queued" && !at_step.done) {
        at_step.done_cv.wait_for(lk, std::chrono::seconds(30), [] { return at_step.done; });
    }
}

class StepHook {
public:
    StepHook(const char* step, std::function<void()> action) {
        std::lock_guard lk(at_step.mutex);
        at_step.step = step;
        at_step.action = std::move(action);
        at_step.armed = true;
        at_step.done = false;
        util::set_write_step_hook(on_step);
    }
    ~StepHook() {
        util::set_write_step_hook(nullptr);
        std::lock_guard lk(at_step.mutex);
        at_step.armed = false;
        at_step.step.clear();
    }
    bool done() {
        std::lock_guard lk(at_step.mutex);
        return at_step.done;
    }
};

// Nothing with a claim name (or a held one) is left in the folder.
bool folder_empty(const std::string& claims_dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(claims_dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".claim.json") || name.ends_with(".deleting")) return false;
    }
    return true;
}

// Runs the started service until the folder is empty and `processed` claims
// have been logged, and stops it. A file stays until its claim is logged, so
// once none is left no claim can come any more; the stop lets the worker end
// what it was doing.
void settle(IngestionRig& r, std::uint64_t processed) {
    EXPECT_TRUE(wait_until([&] { return folder_empty(r.claims_dir) && r.service->processed_claims() >= processed; },
                           std::chrono::seconds(60)));
    r.service->stop();
}

// Each claim logged once, and as many as expected, in the log and the list.
void expect_logged_once(IngestionRig& r, std::size_t claims) {
    const auto logged = testing::logged_claim_ids(r.log->path());
    EXPECT_EQ(logged.size(), claims);
    for (const auto& [id, count] : logged) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(r.service->query_claims("once", 0, "").size(), claims);
}

// ---- while the service runs ----------------------------------------------------

TEST(ClaimOnce, AFileChangedBetweenItsReadAndItsDeleteIsLoggedOncePerClaim) {
    struct Case {
        const char* what;
        Action action;
        int claims;  // 2: the change made another claim
        std::vector<const char*> steps;
    };
    const Case cases[] = {
        {"touched", kTouched, 1, {"claim file queued", "claim logged"}},
        {"times set after it was closed", kTimesSetAfterClose, 1, {"claim file queued", "claim logged"}},
        {"its own bytes written again", kOwnBytesAgain, 1, {"claim file queued", "claim logged"}},
        {"other bytes written in, its time kept", kOtherBytesTimeKept, 2, {"claim file queued", "claim logged"}},
        {"another renamed over it", kOtherRenamedOver, 2, {"claim file queued", "claim logged", "claim file held"}},
        {"a new file of the same bytes renamed over it", kSameBytesRenamedOver, 2,
         {"claim file queued", "claim logged", "claim file held"}},
    };
    for (const Case& c : cases) {
        for (const char* step : c.steps) {
            SCOPED_TRACE(std::string(c.what) + " at " + step);
            IngestionRig r;
            r.restart();
            std::filesystem::create_directories(r.claims_dir);
            const std::string claims_dir = r.claims_dir;
            StepHook hook(step, [&] { c.action(claims_dir); });
            r.service->start();
            ASSERT_TRUE(wait_until([&] { return r.service->scan_passes() > 0; }));
            write_file(r.claims_dir + "/" + kName, kClaim);
            settle(r, static_cast<std::uint64_t>(c.claims));
            EXPECT_TRUE(hook.done());
            expect_logged_once(r, static_cast<std::size_t>(c.claims));
            EXPECT_EQ(r.service->processed_claims(), static_cast<std::uint64_t>(c.claims));
        }
    }
}

// ---- a stop at any step, then the next start -----------------------------------

constexpr int kStopped = 42;
const char* stop_at = nullptr;
void stop_here(const char* step) {
    if (stop_at != nullptr && std::strcmp(step, stop_at) == 0) ::_exit(kStopped);
}

// In a child: the service on the rig's folder, as a daemon start makes it,
// stopped dead at `step`. Its exit status.
int run_until_stopped(const std::string& log_path, const char* step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        stop_at = step;
        util::set_write_step_hook(stop_here);
        testing::ManualClock clock;
        wal::Wal log(log_path, 2);
        TemporalGraph graph(3600, 0.0f, clock, std::chrono::milliseconds(1));
        graph.restoring = false;
        AgentCorroborator corroborator(1500, clock);
        AgentIngestionService service(log, graph, corroborator, "~/claims", 1500, true, {}, clock);
        restore_logged_claims(log_path, service);
        service.start();
        std::this_thread::sleep_for(std::chrono::seconds(120));  // the step ends it long before
        ::_exit(3);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ClaimOnce, AStopAtAnyStepThenAStartLogsEachClaimOnce) {
    struct Case {
        const char* step;
        const char* then;
        Action action;
        int logged_before;  // claims the stopped run logged
        int claims;
    } cases[] = {
        {"claim file queued", "nothing", {}, 0, 1},
        {"claim file queued", "touched", kTouched, 0, 1},
        {"claim logged", "nothing", {}, 1, 1},
        {"claim logged", "times set after it was closed", kTimesSetAfterClose, 1, 1},
        {"claim logged", "other bytes written in, its time kept", kOtherBytesTimeKept, 1, 2},
        {"claim file held", "nothing", {}, 1, 1},
        {"claim file held", "held file touched",
         [](const std::string& d) { set_times(d + "/" + kName + ".deleting", ::time(nullptr) + 60); }, 1, 1},
        {"claim file held", "another renamed in under its name", kOtherRenamedOver, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("stopped at ") + c.step + ", then " + c.then);
        IngestionRig r;
        r.service.reset();
        r.log.reset();
        r.dir.write("home/claims/" + std::string(kName), kClaim);
        ASSERT_EQ(run_until_stopped(r.dir.file("home/velmor.wal"), c.step), kStopped);
        if (std::strcmp(c.step, "claim file held") == 0) {
            EXPECT_TRUE(fs::exists(r.claims_dir + "/" + kName + ".deleting"));
        }
        if (c.action) c.action(r.claims_dir);

        EXPECT_EQ(r.restart(), static_cast<std::size_t>(c.logged_before));
        r.service->start();
        settle(r, static_cast<std::uint64_t>(c.claims - c.logged_before));
        expect_logged_once(r, static_cast<std::size_t>(c.claims));
        EXPECT_EQ(r.service->processed_claims(), static_cast<std::uint64_t>(c.claims - c.logged_before));
    }
}

}  // namespace
}  // namespace velmor::claim_once_test
