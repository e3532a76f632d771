// Short process names read from a fixture process tree and from the live one.

#include "platform/proc_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

TEST(ProcNameTest, ReadsCommFromTheGivenRoot) {
    testing::TempDir root;
    root.write("100/comm", "bash\n");
    root.write("101/comm", "a (b) c\n");  // blanks and parentheses are part of the name
    root.write("102/comm", "");
    root.write("103/comm", "nonewline");
    struct Case {
        std::uint32_t pid;
        std::string expected;
    } cases[] = {
        {100, "bash"}, {101, "a (b) c"}, {102, ""}, {103, "nonewline"}, {104, ""}, {0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proc_name(c.pid, root.path().string()), c.expected) << "pid " << c.pid;
    }
}

TEST(ProcNameTest, ReadsThisProcessFromTheRealProcTree) {
    std::string name = proc_name(static_cast<std::uint32_t>(::getpid()));
    ASSERT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velmor::platform
