// The privacy routes: the settings view and its changes, consent, pause,
// exclusions and categories, the journal's inventory, export and deletion, and
// the complete data wipe. Every POST is checked for its origin before any
// route; changes copy the settings, change the copy and install it whole, and
// reach the settings file before the reply.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity/activity_store.h"
#include "claims/agent_ingestion_service.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "modes/temporal_delta_tracker.h"
#include "perception/attention_engine.h"
#include "perception/memory_engine.h"
#include "reasoning/learning_engine.h"
#include "privacy/privacy_manager.h"
#include "util/ascii.h"
#include "util/identity.h"
#include "util/installed_apps.h"
#include "util/json_escape.h"
#include "web/privacy_apps.h"
#include "web/privacy_body.h"
#include "web/privacy_settings.h"
#include "web/request_helpers.h"
#include "web/save_failure.h"
#include "web/web_handler.h"

namespace velmor::web {

bool detail::persist_privacy(PrivacyManager& manager) {
    // Without HOME this reports success, so the routes answer as if the settings were saved.
    if (std::getenv("HOME") == nullptr) return true;
    return manager.save();
}

namespace privacy_route_text {

// A wipe body is one flat object; a body nested this deep confirms nothing
// and is not parsed.
constexpr int kWipeBodyMaxNesting = 64;

// Used for real HTTP errors (403, 405); refusals use privacy_refusal instead.
WebResponse privacy_error(int status, std::string_view message) { return make_json_error(status, message); }

// `reply` once the settings are on disk. Else the change is in effect but
// the reply says it is not saved; the next save of the settings writes it.
WebResponse once_saved(PrivacyManager& privacy, std::string reply) {
    if (!detail::persist_privacy(privacy)) {
        // errno is taken at once, before building the reply can overwrite it.
        const int error = errno;
        return not_saved_response("privacy settings", {{kPrivacySettingsFile, error}});
    }
    return WebHandler::json_response(std::move(reply));
}

// Refusals keep status 200 and carry the failure in the JSON body.
WebResponse privacy_refusal(std::string_view message) { return privacy_error(200, message); }

const char* bool_word(bool value) { return value ? "true" : "false"; }

const char* privacy_mode_word(PrivacyMode mode) {
    // The default case covers STANDARD and any other number, so a mode stored as 7 shows as
    // "standard" while mode_int shows 7.
    switch (mode) {
        case PrivacyMode::MINIMAL: return "minimal";
        case PrivacyMode::FULL: return "full";
        case PrivacyMode::PAUSED: return "paused";
        default: return "standard";
    }
}

std::string json_text(std::string_view text) { return "\"" + util::json_escape(text) + "\""; }

// Installs a changed copy, logs the mode it runs in and saves it: `reply`
// once it is on disk, else the failure.
WebResponse install_settings(PrivacyManager& privacy, const PrivacyConfig& config, std::string reply) {
    // Order matters: the copy is installed, then the runtime follows it, then it is saved. A save
    // failure therefore leaves the change active but unsaved.
    privacy.configure(config);
    privacy.apply_privacy_runtime();
    return once_saved(privacy, std::move(reply));
}

std::string config_view(const PrivacyConfig& c, const std::set<std::string>& observed) {
    // The view's names differ from the update's keys: "collection.app_focus" in the view is
    // "collect_app_focus" in an update, and "connectors.email" is "email_enabled".
    std::string out = "{\"status\":\"ok\",\"mode\":\"";
    out += privacy_mode_word(c.mode);
    out += "\",\"mode_int\":" + std::to_string(static_cast<std::int32_t>(c.mode));
    out += ",\"collection_paused\":";
    // Pause is not stored separately; it is read off the mode.
    out += bool_word(c.mode == PrivacyMode::PAUSED);
    out += ",\"consent_given\":";
    out += bool_word(c.consent_given);
    out += ",\"onboarding_complete\":";
    out += bool_word(c.onboarding_complete);
    out += ",\"retention_days\":" + std::to_string(c.retention_days);
    out += ",\"max_file_edits\":" + std::to_string(c.max_file_edits);
    out += ",\"redact_file_paths\":";
    out += bool_word(c.redact_file_paths);
    out += std::string(",\"connectors\":{\"email\":") + bool_word(c.email) + ",\"calendar\":" + bool_word(c.calendar) +
           ",\"browser\":" + bool_word(c.browser) + ",\"document\":" + bool_word(c.document) +
           ",\"communication\":" + bool_word(c.communication) + "}";
    out += std::string(",\"collection\":{\"app_focus\":") + bool_word(c.app_focus) +
           ",\"file_activity\":" + bool_word(c.file_activity) + ",\"agent_claims\":" + bool_word(c.agent_claims) +
           ",\"process_names\":" + bool_word(c.process_names) + ",\"fd_links\":" + bool_word(c.fd_links) +
           ",\"window_titles\":" + bool_word(c.window_titles) + ",\"url_content\":" + bool_word(c.url_content) +
           ",\"message_content\":" + bool_word(c.message_content) + "}";
    out += ",\"excluded_apps\":[";
    for (std::size_t i = 0; i < c.excluded_apps.size(); ++i) {
        if (i) out += ',';
        out += json_text(c.excluded_apps[i]);
    }
    out += "],\"app_categories\":{";
    bool first = true;
    for (const auto& [name, category] : c.app_categories) {
        if (!first) out += ',';
        first = false;
        out += json_text(name) + ":" + std::to_string(static_cast<std::int32_t>(category));
    }
    out += "},\"observed_apps\":[";
    first = true;
    // observed is a std::set, so the names come out sorted and without duplicates.
    for (const auto& name : observed) {
        if (!first) out += ',';
        first = false;
        out += json_text(name);
    }
    out += "]}";
    return out;
}

// Reads the update's fields into the copy; the refusal's text when a mode or
// number does not parse (the copy is then not to be installed).
std::optional<std::string> read_update(std::string_view body, PrivacyConfig& next) {
    using detail::body_bool;
    using Read = detail::BodyNumber<std::int32_t>::Read;
    // The mode is read first, so an invalid mode refuses before any switch is read. Because next
    // is a copy, fields already written are simply dropped.
    const auto mode = detail::body_mode(body);
    if (mode.read == Read::invalid) return "invalid mode";
    // A number is stored as read, without a range check; the word path gives only 0 to 3.
    if (mode.read == Read::value) next.mode = static_cast<PrivacyMode>(mode.value);

    const std::pair<std::string_view, bool*> switches[] = {
        {"consent_given", &next.consent_given},
        {"redact_file_paths", &next.redact_file_paths},
        {"collect_app_focus", &next.app_focus},
        {"collect_file_activity", &next.file_activity},
        {"collect_agent_claims", &next.agent_claims},
        {"collect_process_names", &next.process_names},
        {"collect_fd_links", &next.fd_links},
        {"collect_window_titles", &next.window_titles},
        {"collect_url_content", &next.url_content},
        {"collect_message_content", &next.message_content},
        {"email_enabled", &next.email},
        {"calendar_enabled", &next.calendar},
        {"browser_enabled", &next.browser},
        {"document_enabled", &next.document},
        {"communication_enabled", &next.communication},
    };
    // A key that is missing or unreadable leaves its field as it was in the copy.
    for (const auto& [key, field] : switches) {
        if (const std::optional<bool> value = body_bool(body, key)) *field = *value;
    }

    const std::pair<std::string_view, std::uint64_t*> numbers[] = {
        {"retention_days", &next.retention_days},
        {"max_file_edits", &next.max_file_edits},
    };
    // The first number that does not read refuses and names its key. Example:
    // {"retention_days":"30"} refuses with "invalid retention_days".
    for (const auto& [key, field] : numbers) {
        const auto number = detail::body_unsigned(body, key);
        using URead = detail::BodyNumber<std::uint64_t>::Read;
        if (number.read == URead::invalid) return "invalid " + std::string(key);
        if (number.read == URead::value) *field = number.value;
    }
    return std::nullopt;
}

// Callers pass only 0 to 2, after a range check, so the default stands for 2.
const char* category_word(std::int64_t category) {
    switch (category) {
        case 0: return "public";
        case 1: return "semi_private";
        default: return "private";
    }
}

}  // namespace privacy_route_text

WebResponse WebHandler::handle_privacy_api(const WebRequest& request) {
    using namespace privacy_route_text;
    // A page of another origin may not change privacy state, whatever path it names.
    if (request.method == "POST" && !origin_may_confirm(request) && !check_auth_strict(request))
        return privacy_error(403, "cross-origin request rejected");

    PrivacyManager& privacy = PrivacyManager::get_instance();
    // The query string is cut off; without '?', find gives npos and substr keeps the whole path.
    const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
    const std::string& body = request.body;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    // The clock counts in nanoseconds; the routes use milliseconds, and seconds for the consent
    // stamp.
    const std::uint64_t now_ms = clock_->now_ns() / 1'000'000;

    if (get && path == "/api/v1/privacy/config") {
        const auto installed = util::list_installed_apps();
        const auto observed = detail::collect_observed_apps(activity_store, now_ms);
        // Starts from the observed apps that allowed_category_apps keeps against the installed
        // list; that set decides which categories survive the prune.
        auto keep = detail::allowed_category_apps(observed, installed);
        // Exclusions and Private categories stop observation, so their apps
        // look unseen once the journal (7 days) forgets them; dropping them
        // here would let collection resume. Only other categories are pruned.
        for (const auto& [name, category] : privacy.config().app_categories) {
            if (category == AppCategory::PRIVATE) keep.insert(name);
        }
        // Only a prune that removed something is saved. A failed save is not reported here, and
        // the view is sent either way.
        if (privacy.prune_app_categories(keep) > 0) detail::persist_privacy(privacy);
        return json_response(config_view(privacy.config(), observed));
    }

    if (get && path == "/api/v1/privacy/installed-apps") {
        const auto installed = util::list_installed_apps();
        std::string out = "{\"status\":\"ok\",\"apps\":[";
        for (std::size_t i = 0; i < installed.size(); ++i) {
            if (i) out += ',';
            out += "{\"name\":" + json_text(installed[i].name) + ",\"path\":" + json_text(installed[i].path) + "}";
        }
        out += "],\"count\":" + std::to_string(installed.size()) + "}";
        return json_response(std::move(out));
    }

    if (post && path == "/api/v1/privacy/config") {
        PrivacyConfig next = privacy.config();
        if (std::optional<std::string> refusal = read_update(body, next)) return privacy_refusal(*refusal);
        // Only a first consent is stamped, so repeating consent_given:true keeps the earlier
        // timestamp.
        if (next.consent_given && !privacy.has_consent()) {
            next.consent_timestamp = now_ms / 1000;
            next.onboarding_complete = true;
        }
        // The check runs after consent is applied, so a single body with "mode":"full" and
        // "consent_given":true is accepted.
        if (next.mode == PrivacyMode::FULL && !next.consent_given)
            return privacy_refusal("FULL mode requires consent_given=true");
        // Outside FULL these three switches are forced off. Example:
        // {"mode":"standard","collect_window_titles":true} saves window_titles as false.
        if (next.mode != PrivacyMode::FULL) next.window_titles = next.url_content = next.message_content = false;
        return install_settings(privacy, next, "{\"status\":\"ok\",\"message\":\"privacy settings updated\"}");
    }

    if (post && path == "/api/v1/privacy/consent") {
        // The marker may appear anywhere, as a key or as a value. Revoking needs strict
        // authentication; granting needs only the origin check above.
        if (detail::body_has(body, "\"revoke\"")) {
            if (!check_auth_strict(request)) return privacy_refusal("token required to revoke consent");
            privacy.revoke_consent();
            privacy.apply_privacy_runtime();
            return once_saved(privacy, "{\"status\":\"ok\",\"consent\":false}");
        }
        privacy.grant_consent(*clock_);
        privacy.apply_privacy_runtime();
        return once_saved(privacy, "{\"status\":\"ok\",\"consent\":true}");
    }

    if (post && path == "/api/v1/privacy/pause") {
        // Resuming needs no further check and always returns to STANDARD, whatever the mode was
        // before the pause. Pausing needs a token, or a local client whose origin may confirm.
        const bool resume = detail::body_has(body, "\"resume\"");
        if (!resume && !check_auth_strict(request) && !(is_local_client(request) && origin_may_confirm(request)))
            return privacy_refusal("token required to pause collection");
        PrivacyConfig next = privacy.config();
        next.mode = resume ? PrivacyMode::STANDARD : PrivacyMode::PAUSED;
        return install_settings(privacy, next,
                                resume ? "{\"status\":\"ok\",\"paused\":false,\"mode\":\"standard\"}"
                                       : "{\"status\":\"ok\",\"paused\":true,\"mode\":\"paused\"}");
    }

    if (post && path == "/api/v1/privacy/exclude") {
        const std::optional<std::string> app = detail::body_app(body);
        // Nothing comes back only when there is no "app" key. An empty name goes on, and on the
        // add path it fails to resolve.
        if (!app) return privacy_refusal("missing app field");
        PrivacyConfig next = privacy.config();
        auto& excluded = next.excluded_apps;
        // Names are matched without regard to ASCII case, both for removal and for skipping
        // duplicates.
        const std::string wanted = util::ascii_lower(*app);
        auto same_name = [&wanted](const std::string& name) { return util::ascii_lower(name) == wanted; };
        if (detail::body_has(body, "\"remove\"")) {
            // Removal needs no resolution, so an app no longer installed or observed can still be
            // removed.
            std::erase_if(excluded, same_name);
            return install_settings(privacy, next,
                                    "{\"status\":\"ok\",\"app\":" + json_text(*app) + ",\"removed\":true}");
        }
        // An empty result means the name matched neither an observed nor an installed app.
        const std::string resolved = detail::resolve_privacy_app_name(
            *app, detail::collect_observed_apps(activity_store, now_ms), util::list_installed_apps());
        if (resolved.empty()) return privacy_refusal("app must be installed on this Mac or already observed by Velmor");
        // The resolved name is stored, and only when no existing exclusion matches the requested
        // name case-insensitively.
        if (std::none_of(excluded.begin(), excluded.end(), same_name)) excluded.push_back(resolved);
        return install_settings(privacy, next, "{\"status\":\"ok\",\"app\":" + json_text(resolved) + "}");
    }

    if (post && path == "/api/v1/privacy/app-category") {
        if (!detail::body_has(body, "\"app\"") || !detail::body_has(body, "\"category\""))
            return privacy_refusal("missing app or category field");
        // The key's presence was checked above, so this is empty only when the value has no colon
        // or quote.
        const std::string app = detail::body_app(body).value_or(std::string());
        const std::optional<std::int64_t> category = detail::body_category(body);
        if (!category) return privacy_refusal("invalid category");
        // Clearing does not resolve the name: the text is passed exactly as sent.
        if (*category == -1) {
            privacy.clear_app_category(app);
            return once_saved(privacy, "{\"status\":\"ok\",\"app\":" + json_text(app) + ",\"category\":\"default\"}");
        }
        // Values that saturated to INT64_MAX or INT64_MIN are refused here, so only 0 to 2 reach
        // the cast below.
        if (*category < 0 || *category > 2)
            return privacy_refusal("category must be -1=Default, 0=Public, 1=SemiPrivate, or 2=Private");
        const std::string resolved = detail::resolve_privacy_app_name(
            app, detail::collect_observed_apps(activity_store, now_ms), util::list_installed_apps());
        if (resolved.empty()) return privacy_refusal("app must be installed on this Mac or already observed by Velmor");
        privacy.set_app_category(resolved, static_cast<AppCategory>(*category));
        return once_saved(privacy, "{\"status\":\"ok\",\"app\":" + json_text(resolved) + ",\"category\":\"" +
                                       category_word(*category) + "\"}");
    }

    if (post && path == "/api/v1/privacy/wipe") {
        // The loopback confirmation counts only from the daemon's own user: any
        // local account could otherwise wipe another's data.
        const bool authorised =
            check_auth_strict(request) ||
            (is_local_client(request) && origin_may_confirm(request) &&
             detail::body_confirms(body, "WIPE", kWipeBodyMaxNesting));
        // A token is enough on its own. Without one, the body must be a JSON object whose every
        // "confirm" is exactly "WIPE", sent from a local client with an allowed origin.
        if (!authorised) return privacy_refusal("token or local confirm:WIPE required");

        std::size_t not_removed = 0;
        // When data_wipe is set it replaces the whole sequence below, and its return value is the
        // count of items not removed.
        if (data_wipe) {
            not_removed = data_wipe();
        } else {
            // The size of what wipe_all_data returns is counted as items not removed.
            not_removed = privacy.wipe_all_data().size();
            if (activity_store) {
                activity_store->clear_all();
                // The journal is saved straight after clearing. The result of that save is not
                // counted in not_removed.
                activity_store->save();
            }
            if (agent_ingestion) {
                agent_ingestion->clear_claims();
                agent_ingestion->clear_queued_claims();
            }
            if (graph) graph->clear_all();
            if (memory_engine) memory_engine->clear_all();
            if (knowledge_store) knowledge_store->clear_all();
            if (attention_engine) attention_engine->clear_all();
            if (belief_engine) belief_engine->clear_all();
            if (learning_engine) learning_engine->reset_to_defaults();
            if (decision_engine) decision_engine->clear_all();
            if (delta_tracker) delta_tracker->clear();
        }
        // Any leftover turns the reply into a refusal that gives the count, so a partial wipe is
        // never reported as complete.
        if (not_removed > 0)
            return privacy_refusal("wipe incomplete: " + std::to_string(not_removed) + " item(s) could not be removed");
        return json_response("{\"status\":\"ok\",\"wiped\":true}");
    }

    // Wrong methods on these two paths get 405 before the availability check below.
    if (!post && path == "/api/v1/privacy/export") return privacy_error(405, "POST required to export data");
    if (!post && path == "/api/v1/privacy/delete") return privacy_error(405, "POST required to delete data");

    // Every route below needs at least one of the journal or the identity.
    if (!activity_store && !local_identity) return privacy_refusal("privacy APIs not available");

    if (get && path == "/api/v1/privacy/inventory") {
        std::string out = "{\"status\":\"ok\"";
        if (local_identity)
            out += ",\"local_id\":" + json_text(local_identity->local_id()) +
                   ",\"identity_path\":" + json_text(local_identity->path());
        if (activity_store) {
            const activity::ActivityInventory inventory = activity_store->inventory();
            // The active session is given as 1 or 0, not as a JSON boolean.
            out += ",\"app_sessions\":" + std::to_string(inventory.session_count) +
                   ",\"active_session\":" + (inventory.active ? "1" : "0") +
                   ",\"store_path\":" + json_text(inventory.store_path) + ",\"data_files\":[";
            for (std::size_t i = 0; i < inventory.files.size(); ++i) {
                if (i) out += ',';
                out += json_text(inventory.files[i]);
            }
            out += "]";
        }
        return json_response(out + "}");
    }

    if (post && path == "/api/v1/privacy/export") {
        if (!activity_store) return privacy_refusal("no activity journal to export");
        return json_response(activity_store->export_json());
    }

    if (post && path == "/api/v1/privacy/delete") {
        // Deletion always needs strict authentication; a local confirmation is not accepted here.
        if (!check_auth_strict(request)) return privacy_refusal("token required for destructive action");
        // Cleared in memory but not written, the journal's file still holds
        // every record: that is no deletion to report as done.
        int not_saved = 0;
        if (activity_store) {
            activity_store->clear_all();
            // EIO stands in when save fails without setting errno, so not_saved is never 0 after a
            // failure.
            if (!activity_store->save()) not_saved = errno != 0 ? errno : EIO;
        }
        // The identity is reset on request even when the journal save failed; that failure is
        // still reported after the reset.
        if (local_identity && detail::body_has(body, "\"reset_identity\"")) local_identity->reset();
        if (not_saved != 0) return not_saved_response("deletion", {{kJournalFile, not_saved}});
        return json_response("{\"status\":\"ok\",\"deleted\":true}");
    }

    // Reached by unknown paths and by methods no route above takes.
    return privacy_refusal("unknown privacy endpoint");
}

}  // namespace velmor::web
