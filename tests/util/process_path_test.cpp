/*
 * Checks two path helpers against the running system and a temporary tree. process_exe_path turns
 * a pid into its executable's path, and exe_matches_allowlist decides whether an executable equals
 * or lies below an allowlist entry. The table fixes the lexical rules, and the last test needs
 * symbolic links on either side resolved before comparing.
 */
#include "util/process_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmor::util::exe_matches_allowlist;
using velmor::util::process_exe_path;

TEST(ProcessExePath, OwnProcessAndInvalidPids) {
    auto own = process_exe_path(getpid());
    ASSERT_TRUE(own.has_value());
    // Expected to equal the target of this process's /proc/self/exe link.
    EXPECT_EQ(fs::path(*own), fs::read_symlink("/proc/self/exe"));
    // Pid 0 and a negative pid name no process here, so both must give an empty optional rather
    // than throw.
    EXPECT_FALSE(process_exe_path(0).has_value());
    EXPECT_FALSE(process_exe_path(-1).has_value());
}

TEST(ExeMatchesAllowlist, Table) {
    struct Case { const char* exe; std::vector<std::string> list; bool match; };
    // Entries match on whole path components: /opt/toolsX is not below /opt/tools, and a trailing
    // slash changes nothing. An empty entry matches nothing but does not stop a later entry from
    // matching.
    const Case cases[] = {
        {"/opt/tools/agent", {"/opt/tools"}, true},
        {"/opt/tools/sub/agent", {"/opt/tools"}, true},
        {"/opt/tools/agent", {"/opt/tools/"}, true},
        {"/opt/toolsX/agent", {"/opt/tools"}, false},
        {"/opt/tools", {"/opt/tools"}, true},
        {"/opt/tools/agent", {"/opt/tools/agent"}, true},
        {"/opt/tools/agentX", {"/opt/tools/agent"}, false},
        {"/opt/tools/agent", {}, false},
        {"/opt/tools/agent", {"", "/elsewhere", "/opt/tools"}, true},
        {"/opt/tools/agent", {""}, false},
        // Lexical ".." in either side is resolved before comparing.
        {"/opt/tools/../evil/agent", {"/opt/tools"}, false},
        {"/opt/evil/../tools/agent", {"/opt/tools"}, true},
        {"/opt/tools/agent", {"/opt/other/../tools"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exe_matches_allowlist(c.exe, c.list), c.match) << c.exe << " vs " << ::testing::PrintToString(c.list);
    }
}

TEST(ExeMatchesAllowlist, ResolvesSymbolicLinks) {
    velmor::testing::TempDir tmp;
    const std::string real = tmp.write("real/agent", "#!/bin/sh\n");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
    const std::string outside = tmp.write("outside/agent", "");
    fs::create_symlink(outside, tmp.path() / "real" / "escape");

    // An entry naming the link admits what lies below its target, and the reverse.
    EXPECT_TRUE(exe_matches_allowlist(real, {tmp.file("link")}));
    EXPECT_TRUE(exe_matches_allowlist(tmp.file("link/agent"), {tmp.file("real")}));
    // A link inside an allowed folder that points outside it does not escape the check.
    EXPECT_FALSE(exe_matches_allowlist(tmp.file("real/escape"), {tmp.file("real")}));
}
