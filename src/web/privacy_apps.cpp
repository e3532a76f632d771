// Installed and observed application names for the privacy routes.

#include "web/privacy_apps.h"

#include "activity/activity_store.h"
#include "briefing/journal_names.h"
#include "util/ascii.h"

namespace velmor::web::detail {

std::set<std::string> collect_observed_apps(const activity::ActivityStore* store, std::uint64_t now_ms) {
    std::set<std::string> observed;
    if (!store) return observed;
    // The window start stops at 0, so a now_ms under 30 days never wraps around.
    const std::uint64_t since = now_ms > kObservedAppsWindowMs ? now_ms - kObservedAppsWindowMs : 0;
    for (const auto& session : store->sessions_since(since)) {
        if (session.app_name.empty() || briefing::is_timeline_noise(session.app_name)) continue;
        // abstract_app_name may fold several raw session names into one set entry.
        observed.insert(briefing::abstract_app_name(session.app_name));
    }
    return observed;
}

// Installed names enter as given, unlike the abstracted observed ones, so a lookup here needs the
// exact spelling.
std::unordered_set<std::string> allowed_category_apps(const std::set<std::string>& observed,
                                                      const std::vector<util::InstalledApp>& installed) {
    std::unordered_set<std::string> allowed(observed.begin(), observed.end());
    for (const auto& app : installed) allowed.insert(app.name);
    return allowed;
}

// The installed lookup wins. Otherwise observed names are tried in the set's byte order, so among
// spellings differing only in case, the byte-smallest is returned.
std::string resolve_privacy_app_name(const std::string& name, const std::set<std::string>& observed,
                                     const std::vector<util::InstalledApp>& installed) {
    std::string resolved = util::resolve_installed_app_name(name, installed);
    if (!resolved.empty()) return resolved;
    const std::string wanted = util::ascii_lower(name);
    for (const auto& app : observed) {
        if (util::ascii_lower(app) == wanted) return app;
    }
    return {};
}

}  // namespace velmor::web::detail
