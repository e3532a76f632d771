// Reader of claim files. Only the JSON library's parser sees the raw text; every
// member is then read by type, so a hostile file can at worst fail or give zeros.
#include "claims/claim_json.h"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace velmor {

namespace {

using nlohmann::json;

std::string read_string(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// An integer member, or a string holding an unsigned decimal number read from its
// start. Floating-point values, unreadable and out-of-range strings give 0.
std::uint64_t read_unsigned(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_integer()) {
        // Negative integers wrap, as any integer is taken as an unsigned 64-bit value.
        return it->is_number_unsigned() ? it->get<std::uint64_t>()
                                        : static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
        (void)end;
        return ec == std::errc() ? value : 0;
    }
    return 0;
}

}  // namespace

bool parse_claim_json(std::string_view text, AgentClaim& claim, std::string& error) {
    error.clear();
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                          /*ignore_comments=*/false);
    } catch (const json::exception& e) {
        error = std::string("invalid JSON: ") + e.what();
        return false;
    }
    if (!doc.is_object()) {
        error = "claim JSON must be an object";
        return false;
    }

    claim.agent_id = read_string(doc, "agent_id");
    claim.agent_session_id = read_string(doc, "agent_session_id");
    const std::string type_text = read_string(doc, "claim_type");
    if (type_text.empty()) {
        error = "missing claim_type";
        return false;
    }
    claim.claim_type = claim_type_from_str(type_text);

    claim.claimed_outcome = claimed_outcome_from_str(read_string(doc, "claimed_outcome"));
    claim.reported_at_ns = read_unsigned(doc, "reported_at_ns");

    auto action = doc.find("claimed_action");
    if (action != doc.end() && action->is_object()) {
        ClaimedAction& a = claim.claimed_action;
        a.path = read_string(*action, "path");
        a.inode = read_string(*action, "inode");
        a.argv = read_string(*action, "argv");
        a.address = read_string(*action, "address");
        // Low bits kept, as the field widths of the record demand.
        a.pid = static_cast<std::uint32_t>(read_unsigned(*action, "pid"));
        a.port = static_cast<std::uint16_t>(read_unsigned(*action, "port"));
    }

    claim.window_ms = claim_type_window_ms(claim.claim_type);
    return !claim.agent_id.empty();
}

}  // namespace velmor
