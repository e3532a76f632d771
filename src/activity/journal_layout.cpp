#include "activity/journal_layout.h"

#include <charconv>

#include "util/json_escape.h"

namespace velmor::activity::journal_layout {

namespace {

// Printable ASCII other than the quote and the backslash: written as it is.
bool written_as_is(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void append_text(std::string& out, const std::string& text) {
    for (const char c : text) {
        if (!written_as_is(static_cast<unsigned char>(c))) {
            out += util::json_escape(text);
            return;
        }
    }
    out += text;
}

void append_number(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

std::size_t escaped_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t len = util::utf8_sequence_length(text, i);
            // A byte outside a well-formed sequence becomes U+FFFD, three bytes.
            n += len == 0 ? 3 : len;
            i += len == 0 ? 1 : len;
            continue;
        }
        switch (c) {
            case '"':
            case '\\':
            case '\b':
            case '\t':
            case '\n':
            case '\f':
            case '\r': n += 2; break;
            default: n += c < 0x20 ? 6 : 1;
        }
        ++i;
    }
    return n;
}

std::size_t decimal_digits(std::uint64_t value) {
    std::size_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

namespace {

constexpr std::size_t kSessionFixed = kSessionId.size() + kSessionName.size() + kSessionBundle.size() +
                                      kSessionStart.size() + kSessionEnd.size() + kRecordEnd.size();
constexpr std::string_view kOpenId = "sess-active";

}  // namespace

std::size_t session_bytes(const AppSession& s) {
    return kSessionFixed + escaped_length(s.id) + escaped_length(s.app_name) + escaped_length(s.bundle_id) +
           decimal_digits(s.start_ms) + decimal_digits(s.end_ms);
}

std::size_t open_session_bytes(const std::string& name, const std::string& bundle, std::uint64_t start) {
    return kSessionFixed + kOpenId.size() + escaped_length(name) + escaped_length(bundle) + decimal_digits(start) + 1;
}

namespace {

void append_session_fields(std::string& out, const std::string& id, const std::string& name,
                           const std::string& bundle, std::uint64_t start, std::uint64_t end) {
    out += kSessionId;
    append_text(out, id);
    out += kSessionName;
    append_text(out, name);
    out += kSessionBundle;
    append_text(out, bundle);
    out += kSessionStart;
    append_number(out, start);
    out += kSessionEnd;
    append_number(out, end);
    out += kRecordEnd;
}

}  // namespace

void append_session(std::string& out, const AppSession& s) {
    append_session_fields(out, s.id, s.app_name, s.bundle_id, s.start_ms, s.end_ms);
}

void append_open_session(std::string& out, const std::string& name, const std::string& bundle, std::uint64_t start) {
    static const std::string open_id(kOpenId);
    append_session_fields(out, open_id, name, bundle, start, 0);
}

// {"id":"…","path":"…","basename":"…","touched_ms":N}
namespace {

constexpr std::string_view kEditId = "{\"id\":\"";
constexpr std::string_view kEditPath = "\",\"path\":\"";
constexpr std::string_view kEditBase = "\",\"basename\":\"";
constexpr std::string_view kEditTouched = "\",\"touched_ms\":";
constexpr std::size_t kEditFixed =
    kEditId.size() + kEditPath.size() + kEditBase.size() + kEditTouched.size() + kRecordEnd.size();

}  // namespace

std::size_t edit_bytes(const FileEdit& e) {
    return kEditFixed + escaped_length(e.id) + escaped_length(e.path) + escaped_length(e.basename) +
           decimal_digits(e.touched_ms);
}

void append_edit(std::string& out, const FileEdit& e) {
    out += kEditId;
    append_text(out, e.id);
    out += kEditPath;
    append_text(out, e.path);
    out += kEditBase;
    append_text(out, e.basename);
    out += kEditTouched;
    append_number(out, e.touched_ms);
    out += kRecordEnd;
}

// {"id":"…","agent_id":"…","agent_session_id":"…","claim_type":"…","path":"…",
//  "grade":"…","outcome":"…","reported_at_ms":N}
namespace {

constexpr std::string_view kClaimId = "{\"id\":\"";
constexpr std::string_view kClaimAgent = "\",\"agent_id\":\"";
constexpr std::string_view kClaimSession = "\",\"agent_session_id\":\"";
constexpr std::string_view kClaimType = "\",\"claim_type\":\"";
constexpr std::string_view kClaimPath = "\",\"path\":\"";
constexpr std::string_view kClaimGrade = "\",\"grade\":\"";
constexpr std::string_view kClaimOutcome = "\",\"outcome\":\"";
constexpr std::string_view kClaimReported = "\",\"reported_at_ms\":";
constexpr std::size_t kClaimFixed = kClaimId.size() + kClaimAgent.size() + kClaimSession.size() + kClaimType.size() +
                                    kClaimPath.size() + kClaimGrade.size() + kClaimOutcome.size() +
                                    kClaimReported.size() + kRecordEnd.size();

}  // namespace

std::size_t claim_bytes(const AgentClaimRecord& c) {
    return kClaimFixed + escaped_length(c.id) + escaped_length(c.agent_id) + escaped_length(c.agent_session_id) +
           escaped_length(c.claim_type) + escaped_length(c.path) + escaped_length(c.grade) +
           escaped_length(c.outcome) + decimal_digits(c.reported_at_ms);
}

void append_claim(std::string& out, const AgentClaimRecord& c) {
    out += kClaimId;
    append_text(out, c.id);
    out += kClaimAgent;
    append_text(out, c.agent_id);
    out += kClaimSession;
    append_text(out, c.agent_session_id);
    out += kClaimType;
    append_text(out, c.claim_type);
    out += kClaimPath;
    append_text(out, c.path);
    out += kClaimGrade;
    append_text(out, c.grade);
    out += kClaimOutcome;
    append_text(out, c.outcome);
    out += kClaimReported;
    append_number(out, c.reported_at_ms);
    out += kRecordEnd;
}

}  // namespace velmor::activity::journal_layout
