// JSON state files read the one guarded way: no link followed, no FIFO waited
// on, a size cap, and a nesting check before the parser ever sees the text.
// Each caller keeps its own log lines; this only says what was found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::util {

struct JsonStateRead {
    enum class Status { MISSING, REFUSED, MALFORMED, OK };
    Status status = Status::MISSING;
    // REFUSED: the refusal, worded to follow the path; MALFORMED: the parser's
    // message. Raw text: log lines pass it through log_safe.
    std::string problem;
    // REFUSED: a regular file is there (one to keep aside, unlike a link,
    // FIFO or folder, which is never moved or written through).
    bool regular_file = false;
    nlohmann::json doc;
};

// Parses text whose nesting is within max_nesting; throws like the parser
// (std::invalid_argument for too deep a document) otherwise.
nlohmann::json parse_json_within(const std::string& text, int max_nesting);

JsonStateRead read_json_state(const std::string& path, std::uint64_t max_bytes, int max_nesting);

// Checked reads of a record's members for the state-file loaders: the
// library's typed conversions, except that a number the field cannot hold
// throws std::out_of_range ("value of '<key>' is out of range: <value>")
// rather than being cast, which for a fraction is undefined behaviour and for
// an integer silently wraps. A missing member or a wrong type throws as the
// library does, so a loader fails the element in either case.
std::uint64_t json_to_u64(const nlohmann::json& value, const char* key);  // key names the value in the message
std::uint64_t read_json_u64(const nlohmann::json& record, const char* key);
std::vector<std::uint64_t> read_json_u64_list(const nlohmann::json& record, const char* key);
std::int32_t read_json_i32(const nlohmann::json& record, const char* key);
// A number beyond the float range would come back as infinity, which the next
// save could only write as null or 0.
float read_json_float(const nlohmann::json& record, const char* key);

// A regular file, not following a link.
bool is_regular_file(const std::string& path);

}  // namespace velmor::util
