// Settings record, mode and collection queries, consent and the privacy.json
// file of the privacy manager.

#include "privacy/privacy_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>

#include "logging/logging.h"
#include "util/json_nesting.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/paths.h"

namespace velmor {

namespace {

constexpr const char* kComponent = "PrivacyManager";
// Deeper documents are refused before parsing: privacy.json nests two levels.
constexpr int kMaxNesting = 64;

using json = nlohmann::json;

// ---- reading the file -------------------------------------------------------

enum class ReadOutcome { OK, MISSING, UNUSABLE };

// Reads a regular file of at most kMaxSettingsBytes without following a link
// and without blocking on a FIFO. UNUSABLE (with a WARN) for anything else
// that sits at the path, and for a file that cannot be read (the save that
// follows must not replace the user's settings unseen); MISSING, silently,
// when nothing does.
ReadOutcome read_settings_file(const std::string& path, std::string& out) {
    auto unreadable = [&path](int error) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Privacy config cannot be read (" + std::string(std::strerror(error)) +
                        "), not read: " + util::log_safe(path));
        return ReadOutcome::UNUSABLE;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) {
            Logger::log(LogLevel::WARN, kComponent,
                        "Privacy config is a symbolic link, not read: " + util::log_safe(path));
            return ReadOutcome::UNUSABLE;
        }
        if (error == ENOENT || error == ENOTDIR) return ReadOutcome::MISSING;
        if (error == ENXIO) {
            Logger::log(LogLevel::WARN, kComponent,
                        "Privacy config is not a regular file, not read: " + util::log_safe(path));
            return ReadOutcome::UNUSABLE;
        }
        return unreadable(error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return unreadable(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        Logger::log(LogLevel::WARN, kComponent, "Privacy config is not a regular file, not read: " + util::log_safe(path));
        return ReadOutcome::UNUSABLE;
    }
    if (static_cast<std::uint64_t>(st.st_size) > PrivacyManager::kMaxSettingsBytes) {
        ::close(fd);
        Logger::log(LogLevel::WARN, kComponent,
                    "Privacy config larger than 1 MiB, not read: " + util::log_safe(path));
        return ReadOutcome::UNUSABLE;
    }
    // One byte more than the cap shows a file that grew since fstat.
    out.resize(PrivacyManager::kMaxSettingsBytes + 1);
    ssize_t n = util::read_up_to(fd, out.data(), out.size());
    const int error = errno;
    ::close(fd);
    if (n < 0) return unreadable(error);
    if (static_cast<std::size_t>(n) > PrivacyManager::kMaxSettingsBytes) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Privacy config larger than 1 MiB, not read: " + util::log_safe(path));
        return ReadOutcome::UNUSABLE;
    }
    out.resize(static_cast<std::size_t>(n));
    return ReadOutcome::OK;
}


// ---- typed members ----------------------------------------------------------

// Applies members one at a time; a member of the wrong type or range is
// logged, skipped and remembered, the rest still applied.
class Overlay {
public:
    explicit Overlay(PrivacyConfig& config) : config_(config) {}

    bool any_skipped() const { return skipped_; }

    void skip(const std::string& member, const char* why) {
        skipped_ = true;
        Logger::log(LogLevel::WARN, kComponent,
                    "Ignoring privacy config member '" + util::log_safe(member) + "': " + why);
    }

    void boolean(const json& object, const char* key, bool& field, const std::string& prefix = {}) {
        auto it = object.find(key);
        if (it == object.end()) return;
        if (!it->is_boolean()) return skip(prefix + key, "not a boolean");
        field = it->get<bool>();
    }

    void unsigned64(const json& object, const char* key, std::uint64_t& field) {
        auto it = object.find(key);
        if (it == object.end()) return;
        // Non-negative integers parse as unsigned; a negative one, a fraction
        // or any other type does not fit.
        if (!it->is_number_unsigned()) return skip(key, "not a non-negative integer");
        field = it->get<std::uint64_t>();
    }

    static std::optional<std::int32_t> int32_of(const json& value) {
        if (value.is_number_unsigned()) {
            auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
            return static_cast<std::int32_t>(v);
        }
        if (value.is_number_integer()) {
            auto v = value.get<std::int64_t>();
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                return std::nullopt;
            return static_cast<std::int32_t>(v);
        }
        if (value.is_number_float()) {
            // 2.0 is the integer 2; 1e30 or 2.5 is no 32-bit integer.
            double d = value.get<double>();
            if (!std::isfinite(d) || d != std::trunc(d) || d < std::numeric_limits<std::int32_t>::min() ||
                d > std::numeric_limits<std::int32_t>::max())
                return std::nullopt;
            return static_cast<std::int32_t>(d);
        }
        return std::nullopt;
    }

    void mode(const json& object) {
        auto it = object.find("mode");
        if (it == object.end()) return;
        auto v = int32_of(*it);
        if (!v) return skip("mode", "not a 32-bit integer");
        // Outside 0..3 is kept: it then equals no mode and is named UNKNOWN.
        config_.mode = static_cast<PrivacyMode>(*v);
    }

    void excluded_apps(const json& object) {
        auto it = object.find("excluded_apps");
        if (it == object.end()) return;
        if (!it->is_array()) return skip("excluded_apps", "not an array");
        std::vector<std::string> names;
        for (std::size_t i = 0; i < it->size(); ++i) {
            const json& item = (*it)[i];
            if (!item.is_string()) {
                skip("excluded_apps[" + std::to_string(i) + "]", "not a string");
                continue;
            }
            names.push_back(item.get<std::string>());
        }
        config_.excluded_apps = std::move(names);
    }

    void app_categories(const json& object) {
        auto it = object.find("app_categories");
        if (it == object.end()) return;
        if (!it->is_object()) return skip("app_categories", "not an object");
        for (const auto& [name, value] : it->items()) {
            auto v = int32_of(value);
            if (!v) {
                skip("app_categories." + name, "not a 32-bit integer");
                continue;
            }
            if (*v == static_cast<std::int32_t>(AppCategory::DEFAULT)) config_.app_categories.erase(name);
            else config_.app_categories[name] = static_cast<AppCategory>(*v);
        }
    }

    // Members in the order the settings file has always been read.
    void apply(const json& doc) {
        mode(doc);
        boolean(doc, "consent_given", config_.consent_given);
        unsigned64(doc, "consent_timestamp", config_.consent_timestamp);
        boolean(doc, "onboarding_complete", config_.onboarding_complete);
        unsigned64(doc, "retention_days", config_.retention_days);
        unsigned64(doc, "max_file_edits", config_.max_file_edits);
        boolean(doc, "redact_file_paths", config_.redact_file_paths);
        if (auto it = doc.find("connectors"); it != doc.end()) {
            if (!it->is_object()) {
                skip("connectors", "not an object");
            } else {
                const std::string p = "connectors.";
                boolean(*it, "email", config_.email, p);
                boolean(*it, "calendar", config_.calendar, p);
                boolean(*it, "browser", config_.browser, p);
                boolean(*it, "document", config_.document, p);
                boolean(*it, "communication", config_.communication, p);
            }
        }
        if (auto it = doc.find("collection"); it != doc.end()) {
            if (!it->is_object()) {
                skip("collection", "not an object");
            } else {
                const std::string p = "collection.";
                boolean(*it, "app_focus", config_.app_focus, p);
                boolean(*it, "file_activity", config_.file_activity, p);
                boolean(*it, "agent_claims", config_.agent_claims, p);
                boolean(*it, "process_names", config_.process_names, p);
                boolean(*it, "fd_links", config_.fd_links, p);
                boolean(*it, "window_titles", config_.window_titles, p);
                boolean(*it, "url_content", config_.url_content, p);
                boolean(*it, "message_content", config_.message_content, p);
            }
        }
        excluded_apps(doc);
        app_categories(doc);
    }

private:
    PrivacyConfig& config_;
    bool skipped_ = false;
};

json to_json(const PrivacyConfig& c) {
    json categories = json::object();
    for (const auto& [name, category] : c.app_categories) categories[name] = static_cast<std::int32_t>(category);
    return json{
        {"app_categories", categories},
        {"collection",
         {{"agent_claims", c.agent_claims},
          {"app_focus", c.app_focus},
          {"fd_links", c.fd_links},
          {"file_activity", c.file_activity},
          {"message_content", c.message_content},
          {"process_names", c.process_names},
          {"url_content", c.url_content},
          {"window_titles", c.window_titles}}},
        {"connectors",
         {{"browser", c.browser},
          {"calendar", c.calendar},
          {"communication", c.communication},
          {"document", c.document},
          {"email", c.email}}},
        {"consent_given", c.consent_given},
        {"consent_timestamp", c.consent_timestamp},
        {"excluded_apps", c.excluded_apps},
        {"max_file_edits", c.max_file_edits},
        {"mode", static_cast<std::int32_t>(c.mode)},
        {"onboarding_complete", c.onboarding_complete},
        {"redact_file_paths", c.redact_file_paths},
        {"retention_days", c.retention_days},
    };
}

// The length a value takes in compact JSON, invalid UTF-8 replaced as saves do.
std::size_t compact_length(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

// One WARN for every name dropped since the last, so the lines add up.
void log_trim(const DropTally::Counts& dropped) {
    Logger::log(LogLevel::WARN, kComponent,
                "Privacy config would be larger than " + util::describe_size(PrivacyManager::kMaxSettingsBytes) +
                    ", which no start reads: dropped the " + std::to_string(dropped[0]) +
                    " oldest excluded application(s) and categories to fit");
}

// The settings as privacy.json holds them: indented as always; compact when
// the indented text would be larger than load reads; and when even that is,
// without the oldest excluded applications, then the application categories
// (in name order), until it fits. What is dropped is dropped from `c` too and
// counted in `dropped`, so the record in memory is the one the next start reads.
std::string settings_text(PrivacyConfig& c, std::size_t cap, std::size_t& dropped) {
    auto dump = [&c](int indent) { return to_json(c).dump(indent, ' ', false, json::error_handler_t::replace); };
    std::string text = dump(2);
    if (text.size() <= cap) return text;
    text = dump(-1);
    while (text.size() > cap && (!c.excluded_apps.empty() || !c.app_categories.empty())) {
        // Each name frees its quoted text and a comma (a colon and the number
        // too for a category); an estimate that falls short goes round again.
        std::size_t excess = text.size() - cap;
        std::size_t names = 0;
        while (names < c.excluded_apps.size() && excess > 0) {
            excess -= std::min(excess, compact_length(c.excluded_apps[names]) + 1);
            ++names;
        }
        c.excluded_apps.erase(c.excluded_apps.begin(), c.excluded_apps.begin() + static_cast<std::ptrdiff_t>(names));
        dropped += names;
        for (auto it = c.app_categories.begin(); it != c.app_categories.end() && excess > 0; ++dropped) {
            excess -= std::min(excess, compact_length(it->first) + 2 +
                                           std::to_string(static_cast<std::int32_t>(it->second)).size() + 1);
            it = c.app_categories.erase(it);
        }
        text = dump(-1);
    }
    return text;
}

// ---- names ------------------------------------------------------------------

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

const std::unordered_set<std::string> PrivacyManager::DEFAULT_PRIVATE_APPS = {
    "Messages", "WhatsApp", "Signal",  "Telegram", "Discord", "Slack",     "Microsoft Teams", "Zoom",
    "FaceTime", "Mail",     "Microsoft Outlook",   "Spark",   "Thunderbird", "X",            "Twitter",
    "Facebook", "Instagram", "Reddit", "Tinder",   "Bumble",  "Hinge",     "Notes",           "Obsidian",
    "Notion",
};

const std::unordered_set<std::string> PrivacyManager::DEFAULT_SEMI_PRIVATE_APPS = {
    "Safari",      "Google Chrome", "Firefox", "Brave",     "Arc",    "Spotify", "Music",  "Apple Music", "Photos",
    "Lightroom",   "Photoshop",     "Netflix", "YouTube",   "Disney+", "Kindle", "Books",  "iBooks",
};

PrivacyManager& PrivacyManager::get_instance() {
    static PrivacyManager instance;
    return instance;
}

void PrivacyManager::configure(const PrivacyConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
}

PrivacyConfig PrivacyManager::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

PrivacyMode PrivacyManager::mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.mode;
}

void PrivacyManager::set_mode(PrivacyMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.mode = mode;
}

bool PrivacyManager::is_paused() const { return mode() == PrivacyMode::PAUSED; }
bool PrivacyManager::is_minimal() const { return mode() == PrivacyMode::MINIMAL; }
bool PrivacyManager::is_standard() const { return mode() == PrivacyMode::STANDARD; }
bool PrivacyManager::is_full() const { return mode() == PrivacyMode::FULL; }

bool PrivacyManager::should_collect_app_focus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.app_focus && config_.mode != PrivacyMode::PAUSED;
}

bool PrivacyManager::should_collect_file_paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.file_activity && config_.mode != PrivacyMode::PAUSED && config_.mode != PrivacyMode::MINIMAL;
}

bool PrivacyManager::should_collect_agent_claims() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.agent_claims && config_.mode != PrivacyMode::PAUSED && config_.mode != PrivacyMode::MINIMAL;
}

bool PrivacyManager::should_collect_process_details() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.process_names && config_.mode != PrivacyMode::PAUSED;
}

bool PrivacyManager::should_collect_window_titles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.window_titles && config_.mode == PrivacyMode::FULL;
}

bool PrivacyManager::should_collect_content() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (config_.url_content || config_.message_content) && config_.mode == PrivacyMode::FULL;
}

bool PrivacyManager::has_consent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.consent_given;
}

void PrivacyManager::grant_consent(const util::Clock& clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.consent_given = true;
    config_.consent_timestamp = clock.now_ns() / 1'000'000'000ULL;
    config_.onboarding_complete = true;
}

void PrivacyManager::revoke_consent() {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.consent_given = false;
    config_.mode = PrivacyMode::PAUSED;
}

bool PrivacyManager::save(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return save_locked(path);
}

void PrivacyManager::report_drops(bool now) {
    if (const auto due = trim_drops_.due(util::SystemClock::instance().monotonic_ns(), now)) log_trim(*due);
}

bool PrivacyManager::save() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string path = settings_path_locked();
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    return save_locked(path);
}

bool PrivacyManager::save_locked(const std::string& path) {
    // Invalid UTF-8 in a name is replaced rather than thrown on.
    std::size_t dropped = 0;
    const std::string text = settings_text(config_, kMaxSettingsBytes, dropped);
    if (dropped > 0) {
        if (const auto due = trim_drops_.add({dropped, 0, 0}, util::SystemClock::instance().monotonic_ns()))
            log_trim(*due);
    } else {
        report_drops();
    }
    // The user's only copy of their settings is never replaced unseen: the
    // unusable file is kept aside in the same step as the new text takes its
    // place, so a kill between the two leaves one of them there.
    const bool keep_unusable = !unusable_path_.empty() && unusable_path_ == path;
    util::KeepReplaced keep{path + ".bad-", kComponent, util::SystemClock::instance().now_ns()};
    util::AtomicWriteOptions options;
    options.keep_replaced = keep_unusable ? &keep : nullptr;
    const bool ok = util::ensure_private_dir(util::parent_dir(path)) &&
                    util::atomic_write_bytes(path, text.data(), text.size(), options);
    if (!ok) {
        const int error = keep.error != 0 ? keep.error : errno;
        Logger::log(LogLevel::ERROR, kComponent,
                    "Failed to write privacy config: " + util::log_safe(path) +
                        (keep.error != 0 ? std::string(" (could not keep the unusable file aside: ") +
                                               std::strerror(keep.error) + ")"
                         : error != 0 ? std::string(": ") + std::strerror(error)
                                      : std::string()));
        unsaved_path_ = path;
        errno = error;
        return false;
    }
    if (unsaved_path_ == path) unsaved_path_.clear();
    if (keep_unusable) {
        if (!keep.kept.empty())
            Logger::log(LogLevel::WARN, kComponent, "Unusable privacy config kept as " + util::log_safe(keep.kept));
        unusable_path_.clear();
    }
    return true;
}

bool PrivacyManager::save_if_unsaved() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unsaved_path_.empty()) return true;
    const std::string path = unsaved_path_;
    return save_locked(path);
}

bool PrivacyManager::load(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_path_ = path;
    try {
        return load_locked(path);
    } catch (const std::bad_alloc&) {
        // Treated as any file that cannot be used: kept aside by the next save.
        Logger::log(LogLevel::ERROR, kComponent,
                    "Privacy config " + util::log_safe(path) + " could not be held in memory, not read");
        unusable_path_ = path;
        return false;
    }
}

bool PrivacyManager::load_locked(const std::string& path) {
    std::string text;
    switch (read_settings_file(path, text)) {
        case ReadOutcome::MISSING:
            return false;
        case ReadOutcome::UNUSABLE:
            unusable_path_ = path;
            return false;
        case ReadOutcome::OK:
            break;
    }

    json doc;
    try {
        if (!util::json_nesting_within(text, kMaxNesting)) {
            Logger::log(LogLevel::ERROR, kComponent,
                        "Failed to parse privacy config: nesting deeper than " + std::to_string(kMaxNesting) + " levels");
            unusable_path_ = path;
            return false;
        }
        doc = json::parse(text);
    } catch (const std::exception& e) {
        Logger::log(LogLevel::ERROR, kComponent, "Failed to parse privacy config: " + util::log_safe(e.what()));
        unusable_path_ = path;
        return false;
    }
    if (!doc.is_object()) {
        Logger::log(LogLevel::WARN, kComponent, "Privacy config is not a JSON object, ignored: " + util::log_safe(path));
        unusable_path_ = path;
        return true;
    }

    // Applied to a copy so that nothing can leave the record half-written.
    PrivacyConfig next = config_;
    Overlay overlay(next);
    try {
        overlay.apply(doc);
    } catch (const std::exception& e) {
        Logger::log(LogLevel::ERROR, kComponent, "Failed to parse privacy config: " + util::log_safe(e.what()));
        unusable_path_ = path;
        return false;
    }
    config_ = std::move(next);
    if (overlay.any_skipped()) unusable_path_ = path;
    else if (unusable_path_ == path) unusable_path_.clear();
    return true;
}

std::string PrivacyManager::settings_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_path_locked();
}

std::string PrivacyManager::settings_path_locked() const {
    if (!loaded_path_.empty()) return loaded_path_;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return {};
    return std::string(home) + "/.velmor/privacy.json";
}

void PrivacyManager::apply_privacy_runtime() {
    std::lock_guard<std::mutex> lock(mutex_);
    Logger::log(LogLevel::INFO, "Privacy", std::string("Runtime mode: ") + privacy_mode_to_string(config_.mode));
    std::string path = settings_path_locked();
    if (!path.empty()) save_locked(path);
}

bool PrivacyManager::is_app_excluded(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& excluded : config_.excluded_apps) {
        if (equals_ignore_case(name, excluded)) return true;
    }
    // In full mode only the user's own list excludes.
    if (config_.mode == PrivacyMode::FULL) return false;
    for (const auto& [app, category] : config_.app_categories) {
        if (category == AppCategory::PRIVATE && equals_ignore_case(name, app)) return true;
    }
    for (const auto& app : DEFAULT_PRIVATE_APPS) {
        if (equals_ignore_case(name, app)) return true;
    }
    return false;
}

AppCategory PrivacyManager::get_app_category(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = config_.app_categories.find(name); it != config_.app_categories.end()) return it->second;
    if (DEFAULT_PRIVATE_APPS.count(name)) return AppCategory::PRIVATE;
    if (DEFAULT_SEMI_PRIVATE_APPS.count(name)) return AppCategory::SEMI_PRIVATE;
    return AppCategory::PUBLIC;
}

void PrivacyManager::set_app_category(const std::string& name, AppCategory category) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.app_categories[name] = category;
}

void PrivacyManager::clear_app_category(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.app_categories.erase(name);
}

std::size_t PrivacyManager::prune_app_categories(const std::unordered_set<std::string>& keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t removed = 0;
    for (auto it = config_.app_categories.begin(); it != config_.app_categories.end();) {
        if (keep.count(it->first)) {
            ++it;
        } else {
            it = config_.app_categories.erase(it);
            ++removed;
        }
    }
    return removed;
}

std::size_t PrivacyManager::prune_excluded_apps(const std::unordered_set<std::string>& keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& apps = config_.excluded_apps;
    std::size_t before = apps.size();
    std::erase_if(apps, [&](const std::string& name) { return keep.count(name) == 0; });
    return before - apps.size();
}

std::string PrivacyManager::redact_path(const std::string& path) const {
    bool redact;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        redact = config_.redact_file_paths;
    }
    if (!redact || path.empty()) return path;
    const char* env = std::getenv("HOME");
    if (env == nullptr || *env == '\0') return path;
    std::string_view home(env);
    // "/home/ana/" names the same folder as "/home/ana"; "/" leaves "" here,
    // under which every absolute path lies.
    while (!home.empty() && home.back() == '/') home.remove_suffix(1);
    std::string_view p(path);
    if (p.substr(0, home.size()) != home) return path;
    std::string_view rest = p.substr(home.size());
    if (rest.empty()) return "~";
    if (rest.front() != '/') return path;  // "/home/anabel" is not under "/home/ana"
    return "~" + std::string(rest);
}

}  // namespace velmor
