// Path helpers shared by the configuration and every component that keeps files:
// "~" expansion, parent folders, owner-only state folders and the shared-temp test.
// None of them keeps state, logs or throws.
#pragma once

#include <string>

namespace velmor::util {

// "~" or "~/rest" becomes the home folder (HOME, else the password database);
// every other path, and any path when no home folder is known, comes back unchanged.
std::string expand_home(std::string path);

// "<home>/<rest>" with the home folder found as expand_home finds it. With no
// home folder at all, "/nonexistent/<rest>": a default that can never be
// created, rather than one in a shared folder that another user could prepare.
std::string home_path(const std::string& rest);

// Everything before the last "/"; "/" for a top-level path, "." without any "/".
std::string parent_dir(const std::string& path);
// The last component of a path: what follows its last '/', or the whole text.
std::string base_name(const std::string& path);

// Creates the folder and its missing ancestors owner-only (0700); the target ends
// 0700 whether it was created or found. False when a component cannot be made,
// and for a sticky folder (such as /tmp), which is left as it is.
bool ensure_private_dir(const std::string& path);

// True for "/tmp", anything under "/tmp/" and anything under "/var/tmp/".
bool is_shared_temp_path(const std::string& path);

}  // namespace velmor::util
