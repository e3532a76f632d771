/*
 * Measures and writes the activity journal's JSON records from one set of fixed pieces, so a
 * record's predicted length and its written bytes come from the same strings. Each measure adds a
 * record's fixed pieces to the escaped length of every text field and the digit count of every
 * number. TextWriter fills one buffer from a write position. Each record method reserves room
 * first, then copies its pieces with unchecked puts, and finish trims the buffer to what was
 * written.
 */
#include "activity/journal_layout.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "activity/store_detail.h"
#include "util/json_escape.h"

namespace velmor::activity::journal_layout {

namespace {

// Printable ASCII other than the quote and the backslash: written as it is.
bool written_as_is(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

// Counts by repeated division, with zero taking one digit: 0 gives 1, 9 gives 1, 10 gives 2, 12345
// gives 5.
std::size_t decimal_digits(std::uint64_t value) {
    std::size_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

namespace {

// Every byte of a session record that is neither a field's text nor its digits; the measures and
// the writer each add it once.
constexpr std::size_t kSessionFixed = kSessionId.size() + kSessionName.size() + kSessionBundle.size() +
                                      kSessionStart.size() + kSessionEnd.size() + kRecordEnd.size();
using store_detail::kOpenId;

}  // namespace

std::size_t session_bytes(const AppSession& s) {
    return kSessionFixed + util::json_escaped_length(s.id) + util::json_escaped_length(s.app_name) + util::json_escaped_length(s.bundle_id) +
           decimal_digits(s.start_ms) + decimal_digits(s.end_ms);
}

// The final 1 is the single digit of the end time 0 that open_session writes; the id is counted at
// its plain size, not its escaped length.
std::size_t open_session_bytes(const std::string& name, const std::string& bundle, std::uint64_t start) {
    return kSessionFixed + kOpenId.size() + util::json_escaped_length(name) + util::json_escaped_length(bundle) + decimal_digits(start) + 1;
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
    return kEditFixed + util::json_escaped_length(e.id) + util::json_escaped_length(e.path) + util::json_escaped_length(e.basename) +
           decimal_digits(e.touched_ms);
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
    return kClaimFixed + util::json_escaped_length(c.id) + util::json_escaped_length(c.agent_id) + util::json_escaped_length(c.agent_session_id) +
           util::json_escaped_length(c.claim_type) + util::json_escaped_length(c.path) + util::json_escaped_length(c.grade) +
           util::json_escaped_length(c.outcome) + decimal_digits(c.reported_at_ms);
}

// The added 1 counts the comma that follows a record in its list; basename is the one text of one
// character and the time is one digit.
std::size_t smallest_edit_bytes() { return edit_bytes(FileEdit{"", "", "a", 0}) + 1; }

// Here agent_id is the one-character text and the time 1 is one digit, plus the comma again.
std::size_t smallest_claim_bytes() { return claim_bytes(AgentClaimRecord{"", "a", "", "", "", "", "", 1}) + 1; }

// ---------------------------------------------------------------- TextWriter

namespace {

// A text of n bytes takes at most 6n escaped ("\u00XX" for a control byte).
std::size_t most(const std::string& text) { return 6 * text.size(); }
// The digit count of the largest std::uint64_t, 18446744073709551615, so any value fits in this
// many bytes.
constexpr std::size_t kMostDigits = 20;

}  // namespace

// The given room is only lengthened to the expected size, never shortened; writing starts at its
// first byte, so what it held is overwritten.
TextWriter::TextWriter(std::size_t expected_bytes, std::string room) : out_(std::move(room)) {
    if (out_.size() < expected_bytes) out_.resize(expected_bytes);
}

bool TextWriter::fits(std::size_t bytes) const { return out_.size() - at_ >= bytes; }

void TextWriter::room(std::size_t bytes) {
    if (fits(bytes)) return;
    // Doubling keeps many appends at amortized linear cost; one record larger than that takes the
    // exact need instead: size 100, at_ 90, need 300 gives 390.
    out_.resize(std::max(out_.size() * 2, at_ + bytes));
}

// No bounds check: every caller must have reserved the piece's bytes beforehand.
void TextWriter::put(std::string_view piece) {
    std::memcpy(out_.data() + at_, piece.data(), piece.size());
    at_ += piece.size();
}

// Copies plain bytes straight in; at the first byte that needs escaping, the partial copy is
// abandoned, since at_ has not moved, and the escaped whole is written over it.
void TextWriter::put_text(const std::string& text) {
    char* to = out_.data() + at_;
    for (const char c : text) {
        if (!written_as_is(static_cast<unsigned char>(c))) {
            put(util::json_escape(text));
            return;
        }
        *to++ = c;
    }
    // Reached only when no byte needed escaping, so the text took exactly its own size.
    at_ += text.size();
}

void TextWriter::put_number(std::uint64_t value) {
    char* to = out_.data() + at_;
    // at_ moves by the digits to_chars reports, 1 for 0, not by the 20-byte window.
    at_ += static_cast<std::size_t>(std::to_chars(to, to + kMostDigits, value).ptr - to);
}

void TextWriter::raw(std::string_view piece) {
    room(piece.size());
    put(piece);
}

void TextWriter::put_session(const std::string& id, const std::string& name, const std::string& bundle,
                             std::uint64_t start, std::uint64_t end) {
    // A cheap test with every text at six bytes a byte and both times at twenty digits; only when
    // that may not fit are the exact escaped lengths computed, which are enough for the puts
    // either way.
    if (!fits(kSessionFixed + most(id) + most(name) + most(bundle) + 2 * kMostDigits)) {
        room(kSessionFixed + util::json_escaped_length(id) + util::json_escaped_length(name) + util::json_escaped_length(bundle) +
             decimal_digits(start) + decimal_digits(end));
    }
    put(kSessionId);
    put_text(id);
    put(kSessionName);
    put_text(name);
    put(kSessionBundle);
    put_text(bundle);
    put(kSessionStart);
    put_number(start);
    put(kSessionEnd);
    put_number(end);
    put(kRecordEnd);
}

void TextWriter::session(const AppSession& s) { put_session(s.id, s.app_name, s.bundle_id, s.start_ms, s.end_ms); }

void TextWriter::open_session(const std::string& name, const std::string& bundle, std::uint64_t start) {
    static const std::string open_id(kOpenId);
    put_session(open_id, name, bundle, start, 0);
}

void TextWriter::edit(const FileEdit& e) {
    // Same two-step reservation as put_session, with edit_bytes as the exact measure.
    if (!fits(kEditFixed + most(e.id) + most(e.path) + most(e.basename) + kMostDigits)) room(edit_bytes(e));
    put(kEditId);
    put_text(e.id);
    put(kEditPath);
    put_text(e.path);
    put(kEditBase);
    put_text(e.basename);
    put(kEditTouched);
    put_number(e.touched_ms);
    put(kRecordEnd);
}

void TextWriter::claim(const AgentClaimRecord& c) {
    if (!fits(kClaimFixed + most(c.id) + most(c.agent_id) + most(c.agent_session_id) + most(c.claim_type) +
              most(c.path) + most(c.grade) + most(c.outcome) + kMostDigits)) {
        room(claim_bytes(c));
    }
    put(kClaimId);
    put_text(c.id);
    put(kClaimAgent);
    put_text(c.agent_id);
    put(kClaimSession);
    put_text(c.agent_session_id);
    put(kClaimType);
    put_text(c.claim_type);
    put(kClaimPath);
    put_text(c.path);
    put(kClaimGrade);
    put_text(c.grade);
    put(kClaimOutcome);
    put_text(c.outcome);
    put(kClaimReported);
    put_number(c.reported_at_ms);
    put(kRecordEnd);
}

std::string TextWriter::finish() {
    // Drops the unused tail left by the expected size or by doubling, so the result holds exactly
    // the written bytes.
    out_.resize(at_);
    return std::move(out_);
}

}  // namespace velmor::activity::journal_layout
