// A history of records kept in one JSON file: read whole once at start-up,
// written whole by a save. What the reader takes, the writer can write back,
// and what the writer writes, the reader takes: both run the same checks. A
// file that could not be used whole is never replaced unseen: the first save
// that would write over it keeps it as "<path>.bad-<UTC>". The attention and the
// episode histories both keep theirs so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/guarded_json.h"

namespace velmor::perception {

// The bytes of values as the library writes them compact, counted without
// building the record: what a history's reader holds against the cap for
// each record it takes.
namespace compact_bytes {
std::uint64_t of_text(const std::string& text);  // quotes included
std::uint64_t of_number(double value);
std::uint64_t of_unsigned(std::uint64_t value);
std::uint64_t of_signed(std::int64_t value);
std::uint64_t of_texts(const std::vector<std::string>& texts);
std::uint64_t of_unsigneds(const std::vector<std::uint64_t>& values);
// An object whose members' values take these bytes: braces, quoted names,
// colons and commas around them.
std::uint64_t of_object(std::initializer_list<std::pair<std::string_view, std::uint64_t>> members);
}  // namespace compact_bytes

class HistoryFile {
public:
    // The words of its log lines: the owner's component, what the file holds
    // ("attention history"), and how a failed save begins ("Failed to save
    // attention history").
    struct Words {
        const char* component;
        const char* what;
        const char* save_failure;
    };

    // Neither read nor written: a file above max_bytes, or one whose parsed
    // records would cost more than max_memory (smaller only in tests).
    HistoryFile(Words words, std::uint64_t max_bytes, std::uint64_t max_memory = util::kMaxJsonDocumentBytes)
        : words_(words), max_bytes_(max_bytes), max_memory_(max_memory) {}

    // Takes one record: nothing when it skipped it, otherwise the bytes the
    // record takes when the writer writes it back compact.
    using Taker = std::function<std::optional<std::uint64_t>(const nlohmann::json&)>;

    // Reads the file at `path` record by record (an array's elements, an
    // object's member values, or a lone value other than null), handing each
    // to `take`. A record that throws ends the taking (the records before it
    // stay) with an ERROR. Either a throw or a skip notes the file as unusable
    // for the next save.
    // What a read that parsed leaves the owner to do.
    struct Read {
        // How many of the oldest records taken it leaves out, because written
        // back with the newer ones they would pass the size cap (a WARN has
        // said so, and the file is noted for the next save).
        std::size_t left_out = 0;
        // No record threw: once the records are its own, the owner says
        // "Loaded <n> <what> entries from <path>" with note_loaded.
        bool whole = true;
    };
    // Nothing when the file is missing (an INFO: a first start has none) or
    // unusable (an ERROR, and an unusable regular file noted for the next
    // save): the records taken by then are to be dropped, since the text after
    // them did not parse or could not be held in memory.
    std::optional<Read> read_records(const std::string& path, const Taker& take);

    void note_loaded(const std::string& path, std::size_t count) const;

    // For an owner that ran out of memory building what it read: an ERROR,
    // and the file noted as unusable for the next save.
    void note_out_of_memory(const std::string& path, const std::exception& e);

    // Writes `doc`, an array of records oldest first, over `path`
    // atomically, keeping an unusable file there aside first; logs either
    // way. Indented by two (the file's own form) when its reader takes that,
    // compact when only that fits, and when even that does not, without the
    // oldest records that keep it from fitting (one WARN saying how many).
    // Whether it was written: false, errno set, when no file was.
    bool write(const std::string& path, const nlohmann::json& doc);

    // The first of records of these compact sizes, oldest first, from which
    // on a compact array of them stays within max_bytes (sizes.size() when
    // none does).
    static std::size_t first_fitting(const std::vector<std::uint64_t>& sizes, std::uint64_t max_bytes);

private:
    util::JsonStateLimits limits() const;
    // The compact text of doc's records from the first that lets it pass
    // the reader's checks; `left_out` is how many went, `why` what the
    // reader would have said of them all, and `refusal` what it says of the
    // text returned (empty but when not even an empty list would pass).
    std::string fitting_compact_text(const nlohmann::json& doc, std::size_t& left_out, std::string& why,
                                     std::string& refusal) const;

    const Words words_;
    const std::uint64_t max_bytes_;
    const std::uint64_t max_memory_;
    // A file the last read could not use whole; its owner's lock guards it.
    std::string unusable_path_;
};

}  // namespace velmor::perception
