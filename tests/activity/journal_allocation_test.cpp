// A journal that cannot be loaded for want of memory: the start goes on with
// an empty journal, the file is kept aside whole with an ERROR naming why,
// and the next save starts a fresh file beside it. A program of its own: its
// allocator refuses any request from a set size on, while a test asks it to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "activity/activity_store.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

std::atomic<std::size_t> refuse_from{static_cast<std::size_t>(-1)};

void* allocate(std::size_t n) {
    if (n >= refuse_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace velmor::activity {
namespace {

constexpr std::uint64_t kNowMs = 1'700'000'000'000ULL;

// Refuses allocations of `bytes` or more while it lives.
struct Refusing {
    explicit Refusing(std::size_t bytes) { refuse_from = bytes; }
    ~Refusing() { refuse_from = static_cast<std::size_t>(-1); }
};

TEST(JournalAllocation, LoadThatRunsOutOfMemoryKeepsTheFileAsideAndStartsEmpty) {
    // 20,000 sessions: 1 MB of text, and a list of 2.2 MB to hold them.
    std::string text = R"({"app_sessions":[)";
    for (std::uint64_t i = 0; i < 20'000; ++i) {
        text += (i ? "," : "");
        text += R"({"app_name":"Editor","start_ms":)" + std::to_string(kNowMs - 100'000 + i) + "}";
    }
    text += "]}";
    ASSERT_LT(2 * text.size(), 20'000 * sizeof(AppSession));
    struct Case {
        const char* name;
        std::size_t refuse_from;
    } cases[] = {
        {"the file's text", text.size() / 2},
        {"the list of sessions", 2 * text.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::ManualClock clock(kNowMs * 1'000'000ULL);
        const std::string file = dir.write("activity.json", text);
        ActivityStore store(file, clock);
        testing::LogCapture log;
        {
            Refusing refusing(c.refuse_from);
            store.load();
        }
        EXPECT_NE(log.text().find("[ERROR] [ActivityStore] Journal " + file +
                                  " could not be read for want of memory (std::bad_alloc) \xE2\x80\x94 starting "
                                  "empty; kept as " + file + ".bad"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(store.inventory().session_count, 0u);
        EXPECT_EQ(testing::read_file(file + ".bad"), text);
        EXPECT_FALSE(std::filesystem::exists(file));

        store.record_agent_claim({"c", "agent", "s", "FILE_WRITE", "/x", "", "SUCCESS", kNowMs});
        EXPECT_EQ(testing::read_file(file + ".bad"), text);
        ActivityStore reread(file, clock);
        reread.load();
        EXPECT_EQ(reread.all_agent_claims().size(), 1u);
    }
}

}  // namespace
}  // namespace velmor::activity
