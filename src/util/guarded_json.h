// JSON state files read the one guarded way: no link followed, no FIFO waited
// on, a size cap, and a nesting check before the parser ever sees the text.
// Each caller keeps its own log lines; this only says what was found.
#pragma once

#include <cstdint>
#include <string>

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

// A regular file, not following a link.
bool is_regular_file(const std::string& path);

}  // namespace velmor::util
