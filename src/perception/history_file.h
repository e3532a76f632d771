// A history of records kept in one JSON file: read whole once at start-up,
// written whole by a save. A file that could not be used whole is never
// replaced unseen: the first save that would write over it keeps it as
// "<path>.bad". The attention and the episode histories both keep theirs so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmor::perception {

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

    HistoryFile(Words words, std::uint64_t max_bytes) : words_(words), max_bytes_(max_bytes) {}

    // Reads the file at `path` record by record (an array's elements, an
    // object's member values, or a lone value other than null), handing each
    // to `take`, which returns false for a record it skipped. Then logs
    // "Loaded <n> <what> entries from <path>". A record that throws ends the
    // taking (the records before it stay) with an ERROR. Either a throw or a
    // skip notes the file as unusable for the next save.
    // False when the file is missing or unusable (an ERROR logged, and an
    // unusable regular file noted for the next save): the records taken by
    // then are to be dropped, since the text after them did not parse.
    bool read_records(const std::string& path, const std::function<bool(const nlohmann::json&)>& take);

    // Writes `doc` over `path` (atomically, never larger than the read cap),
    // keeping an unusable file there aside first; logs either way.
    void write(const std::string& path, const nlohmann::json& doc);

private:
    const Words words_;
    const std::uint64_t max_bytes_;
    // A file the last read could not use whole; its owner's lock guards it.
    std::string unusable_path_;
};

}  // namespace velmor::perception
