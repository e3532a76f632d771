// The application names the privacy routes accept for an exclusion or a
// category: those installed on the machine and those the journal saw in the
// last 30 days, each in its own spelling.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "util/installed_apps.h"

namespace velmor::activity { class ActivityStore; }

namespace velmor::web::detail {

inline constexpr std::uint64_t kObservedAppsWindowMs = 2'592'000'000;  // 30 days

// The display names of the journal's sessions since now_ms minus 30 days,
// system noise left out, in byte order; empty without a journal.
std::set<std::string> collect_observed_apps(const activity::ActivityStore* store, std::uint64_t now_ms);

// Observed and installed names, compared exactly.
std::unordered_set<std::string> allowed_category_apps(const std::set<std::string>& observed,
                                                      const std::vector<util::InstalledApp>& installed);

// The installed spelling of a name given in any ASCII case, else the first
// observed one equal to it ignoring case; empty when neither knows it.
std::string resolve_privacy_app_name(const std::string& name, const std::set<std::string>& observed,
                                     const std::vector<util::InstalledApp>& installed);

}  // namespace velmor::web::detail
