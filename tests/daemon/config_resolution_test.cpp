/*
 * Checks how a path from the config is resolved against the config file's folder. A relative path
 * is joined to that folder and normalised, while absolute and empty paths pass through unchanged.
 * A relative config path is taken from the working directory, and links in the part of the folder
 * that exists are followed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "daemon/daemon.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmor::daemon::resolve_path_relative_config;

TEST(ResolvePathRelativeConfig, Table) {
    const std::string cwd = fs::current_path().string();
    struct Case { const char* config; const char* path; std::string expected; };
    const Case cases[] = {
        {"/etc/velmor/velmor.conf", "web", "/etc/velmor/web"},
        {"/etc/velmor/velmor.conf", "./web/../ui", "/etc/velmor/ui"},
        {"/etc/velmor/velmor.conf", "/srv/web", "/srv/web"},
        {"/etc/velmor/velmor.conf", "", ""},
        {"velmor.conf", "./web", cwd + "/web"},
        {"conf/velmor.conf", "web", cwd + "/conf/web"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_path_relative_config(c.config, c.path), c.expected) << c.config << " " << c.path;
}

TEST(ResolvePathRelativeConfig, FollowsLinksOfTheExistingPrefix) {
    velmor::testing::TempDir tmp;
    fs::create_directories(tmp.path() / "real");
    // etc is a link to real, so the expected path is the real folder's canonical path.
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "etc");
    const std::string real = fs::canonical(tmp.path() / "real").string();
    EXPECT_EQ(resolve_path_relative_config(tmp.file("etc/velmor.conf"), "web"), real + "/web");
}
