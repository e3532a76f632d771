// How activity.json is laid out, byte for byte: the writer appends records with
// these functions, and the same pieces tell the store, before it writes, how
// long each record will be and what the smallest session record is, so the
// writer and the loader's limits can never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "activity/journal_records.h"

namespace velmor::activity::journal_layout {

// {"app_sessions":[<sessions>],"file_edits":[<edits>],"agent_claims":[<claims>]}
// with the records of each list separated by one comma.
inline constexpr std::string_view kSessionsHead = "{\"app_sessions\":[";
inline constexpr std::string_view kEditsHead = "],\"file_edits\":[";
inline constexpr std::string_view kClaimsHead = "],\"agent_claims\":[";
inline constexpr std::string_view kTail = "]}";
inline constexpr std::size_t kFrameBytes =
    kSessionsHead.size() + kEditsHead.size() + kClaimsHead.size() + kTail.size();

// A session record: {"id":"…","app_name":"…","bundle_id":"…","start_ms":N,"end_ms":N}
inline constexpr std::string_view kSessionId = "{\"id\":\"";
inline constexpr std::string_view kSessionName = "\",\"app_name\":\"";
inline constexpr std::string_view kSessionBundle = "\",\"bundle_id\":\"";
inline constexpr std::string_view kSessionStart = "\",\"start_ms\":";
inline constexpr std::string_view kSessionEnd = ",\"end_ms\":";
inline constexpr std::string_view kRecordEnd = "}";

// The shortest session record a writer of the journal ever produced, with the
// comma that follows it in a list: a one-character name, empty id and bundle
// id (ids are never empty now, but earlier versions wrote back a closed
// session's empty id as they had read it) and one-digit times. A file of the
// journal's size cap holds no more sessions than the cap divided by this.
inline constexpr std::size_t kSmallestSessionBytes = kSessionId.size() + kSessionName.size() + 1 +
                                                     kSessionBundle.size() + kSessionStart.size() + 1 +
                                                     kSessionEnd.size() + 1 + kRecordEnd.size() + 1;

// The shortest file-edit and claim records a writer of the journal ever
// produced, with their commas: the fields the loader needs one character or
// digit long, every other text empty. They bound the records a file of the
// cap can hold, as the session's does.
std::size_t smallest_edit_bytes();
std::size_t smallest_claim_bytes();

std::size_t decimal_digits(std::uint64_t value);

// The bytes each record takes in the file, its separating comma not included.
std::size_t session_bytes(const AppSession& s);
std::size_t open_session_bytes(const std::string& name, const std::string& bundle, std::uint64_t start);
std::size_t edit_bytes(const FileEdit& e);
std::size_t claim_bytes(const AgentClaimRecord& c);

// The file's text, written into room measured beforehand. Each record first
// makes sure of the room it takes (counted again only where the most it could
// take, every byte escaped, might not fit), so a measure that fell short costs
// a reallocation, never a write past the end.
class TextWriter {
public:
    // `room`, when given, is memory the caller made ready beforehand (outside
    // a lock, say): its pages are touched already.
    explicit TextWriter(std::size_t expected_bytes, std::string room = {});
    void raw(std::string_view piece);
    void session(const AppSession& s);
    // The open session is written with the id "sess-active" and end 0.
    void open_session(const std::string& name, const std::string& bundle, std::uint64_t start);
    void edit(const FileEdit& e);
    void claim(const AgentClaimRecord& c);
    std::string finish();

private:
    bool fits(std::size_t bytes) const;
    void room(std::size_t bytes);
    void put(std::string_view piece);
    void put_text(const std::string& text);
    void put_number(std::uint64_t value);
    void put_session(const std::string& id, const std::string& name, const std::string& bundle, std::uint64_t start,
                     std::uint64_t end);

    std::string out_;
    std::size_t at_ = 0;
};

}  // namespace velmor::activity::journal_layout
