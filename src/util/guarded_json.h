// JSON state files read the one guarded way: no link followed, no FIFO waited
// on, a size cap, and a check of the nesting and of what the document would
// cost in memory before the parser ever sees the text.
// Each caller keeps its own log lines; this only says what was found.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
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
    // MALFORMED: the read ran out of memory; `problem` is "ran out of memory
    // (<what the exception said>)".
    bool out_of_memory = false;
    nlohmann::json doc;
};

// What the parsed form of a JSON text would cost, found by one pass over the
// text without building anything: whether its brackets nest within the limit,
// and an upper estimate of the bytes the library's document would allocate
// (each member, element, container and long string at what the library and
// the allocator take for it, an array's growth included). Malformed text gets
// an estimate too; the parser refuses it afterwards.
//
// With a record depth (1: the elements of the document itself, when it is an
// array; 2: the elements of the arrays one level down, such as a top-level
// object's lists), it also says what the records among those bytes take: all
// of them, and the costliest one.
struct JsonShape {
    bool within_nesting = true;
    std::uint64_t document_bytes = 0;
    std::uint64_t record_bytes = 0;
    std::uint64_t largest_record_bytes = 0;
};
JsonShape measure_json(std::string_view text, int max_nesting, int record_depth = 0);

// The most a state file's parsed document may take. A file the daemon writes
// at its size cap stays well below it; a file of the same size made of
// millions of tiny values (20 million "{}" in 60 MB would take about 2 GB) is
// refused before it is built, so loading any state file costs the text, this
// and what the store keeps.
constexpr std::uint64_t kMaxJsonDocumentBytes = 256ULL << 20;

// What one state file's reader takes: its size cap, its nesting, the depth of
// its records (see JsonShape) and the most its document may cost in memory
// (smaller only in tests).
struct JsonStateLimits {
    std::uint64_t max_bytes = 0;
    int max_nesting = 64;
    int record_depth = 0;
    std::uint64_t max_memory = kMaxJsonDocumentBytes;
};

// Why read_json_state with these limits would refuse `text`, worded to follow
// the file's name: "would be larger than 64 MiB", "would nest deeper than 64
// levels" or "would take more than 256 MiB of memory to read"; empty when it
// is within all three. A writer checks its text with it before writing, so
// that nothing it writes is refused by its own reader.
std::string json_state_refusal(std::string_view text, const JsonStateLimits& limits);

// What one record, alone in `record_text`, costs the record-by-record reader
// as an element of its list: its share of JsonShape::largest_record_bytes
// (UINT64_MAX when it nests deeper than max_nesting on its own). Writers
// choose with it which records fit, then check the whole text.
std::uint64_t measure_json_record(std::string_view record_text, int max_nesting);

// Parses text whose nesting is within max_nesting and whose document would
// take at most kMaxJsonDocumentBytes; throws like the parser otherwise
// (std::invalid_argument: "nesting deeper than <n> levels", or "the document
// would take more than 256 MiB of memory to read").
nlohmann::json parse_json_within(const std::string& text, int max_nesting);

// Takes each record of a document read record by record: the name of the
// top-level member whose list holds it ("" when the document is an array),
// and the record itself. It may throw to end the read.
using JsonRecordTaker = std::function<void(std::string_view list, nlohmann::json&& record)>;

// Parses text as parse_json_within does, except that each record at
// `record_depth` (see JsonShape) is handed to `take` as soon as it is read and
// never kept: what is built at any moment is the rest of the document and one
// record, so that is what the 256 MiB bound applies to, and a large file of
// small records costs what its taker keeps of them. Returns the rest, with the
// lists that held the records left empty. A record is taken before the text
// after it is checked: a taker keeps what it is given aside until the parse
// has returned, since a fault further on makes the whole document unusable.
nlohmann::json parse_json_records(const std::string& text, int max_nesting, int record_depth,
                                  const JsonRecordTaker& take, std::uint64_t max_memory = kMaxJsonDocumentBytes);

// A state file read guarded and record by record: `doc` is what
// parse_json_records returns. Running out of memory on the way (the text, the
// records, or whatever the taker builds of them) is MALFORMED with
// `out_of_memory` set, never thrown: the file is as unusable as a malformed one.
JsonStateRead read_json_state(const std::string& path, std::uint64_t max_bytes, int max_nesting, int record_depth,
                              const JsonRecordTaker& take);
JsonStateRead read_json_state(const std::string& path, const JsonStateLimits& limits, const JsonRecordTaker& take);

// The most the guarded parse can estimate for a JSON text of this many bytes:
// no part of a text costs more than 56 bytes of document per byte (an empty
// object, two bytes, takes 112). A writer whose record stays within the
// budget by this bound need not measure it.
constexpr std::uint64_t json_cost_bound(std::uint64_t text_bytes) { return 56 * text_bytes + 64; }

// Whether a text goes into a JSON string unchanged by any escaping here (the
// library's and json_escape): printable ASCII without a quote or backslash.
bool json_text_unescaped(std::string_view text);

// Frees a parsed value bottom-up, each container emptied before it goes. The
// library's own teardown first moves a container's elements into a new list
// as long as it: freeing a large document then needs memory, and failing to
// get it inside a destructor ends the process. Recursion is bounded by the
// nesting the guarded parse allowed.
void release_json(nlohmann::json& value) noexcept;

// Whether an exception is the machine running out of memory (std::bad_alloc,
// or std::length_error for a size no container can take) rather than a fault
// of the text.
bool is_out_of_memory(const std::exception& e);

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
