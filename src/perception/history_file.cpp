// See history_file.h. The callers hold their own locks around each call.
#include "perception/history_file.h"

#include <exception>
#include <string_view>

#include "logging/logging.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/guarded_json.h"
#include "util/json_escape.h"

namespace velmor::perception {

namespace {
// No history of ours nests deeper than a record's lists.
constexpr int kMaxNesting = 64;
}  // namespace

bool HistoryFile::read_records(const std::string& path, const std::function<bool(const nlohmann::json&)>& take) {
    std::size_t taken = 0;
    bool whole = true;
    // The first record that throws: nothing after it is taken.
    std::string fault;
    auto one = [&](const nlohmann::json& record) {
        if (!fault.empty()) return;
        try {
            if (take(record))
                ++taken;
            else
                whole = false;
        } catch (const std::exception& e) {
            fault = e.what();
            if (fault.empty()) fault = "unreadable entry";
        }
    };
    util::JsonStateRead read = util::read_json_state(
        path, max_bytes_, kMaxNesting, 1, [&](std::string_view, nlohmann::json&& record) { one(record); });
    switch (read.status) {
        case util::JsonStateRead::Status::MISSING:
            Logger::log(LogLevel::ERROR, words_.component, "Failed to open file for reading: " + util::log_safe(path));
            return false;
        case util::JsonStateRead::Status::REFUSED:
            Logger::log(LogLevel::ERROR, words_.component,
                        "Failed to open file for reading: " + util::log_safe(path) + " " + read.problem);
            if (read.regular_file) unusable_path_ = path;
            return false;
        case util::JsonStateRead::Status::MALFORMED:
            Logger::log(LogLevel::ERROR, words_.component,
                        std::string("Failed to parse ") + words_.what + ": " + util::log_safe(read.problem));
            unusable_path_ = path;
            return false;
        case util::JsonStateRead::Status::OK:
            break;
    }
    // What is left of the document: an object's members, or a lone value.
    const nlohmann::json& rest = read.doc;
    if (rest.is_object()) {
        for (const auto& element : rest) one(element);
    } else if (!rest.is_array() && !rest.is_null()) {
        one(rest);
    }
    if (!fault.empty()) {
        Logger::log(LogLevel::ERROR, words_.component,
                    std::string("Failed to parse ") + words_.what + ": " + util::log_safe(fault));
        unusable_path_ = path;
        return true;
    }
    if (!whole)
        unusable_path_ = path;
    else if (unusable_path_ == path)
        unusable_path_.clear();
    Logger::log(LogLevel::INFO, words_.component,
                "Loaded " + std::to_string(taken) + " " + words_.what + " entries from " + util::log_safe(path));
    return true;
}

void HistoryFile::write(const std::string& path, const nlohmann::json& doc) {
    try {
        // Invalid UTF-8 in a text (from an event) is written as U+FFFD rather
        // than throwing out of the shutdown save; valid text is not touched.
        const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        // A file above the read cap could never be loaded again.
        if (text.size() > max_bytes_) {
            Logger::log(LogLevel::ERROR, words_.component,
                        std::string(words_.save_failure) + ": " + util::log_safe(path) + " would be larger than " +
                            util::describe_size(max_bytes_));
            return;
        }
        if (!unusable_path_.empty() && unusable_path_ == path) {
            if (!util::move_aside(path)) {
                Logger::log(LogLevel::ERROR, words_.component,
                            std::string(words_.save_failure) + ": the unusable file at " + util::log_safe(path) +
                                " could not be kept as " + util::log_safe(path + ".bad"));
                return;
            }
            Logger::log(LogLevel::WARN, words_.component,
                        std::string("Unusable ") + words_.what + " kept as " + util::log_safe(path + ".bad"));
            unusable_path_.clear();
        }
        if (util::atomic_write_json(path, text)) {
            Logger::log(LogLevel::INFO, words_.component,
                        std::string("Saved ") + words_.what + " to " + util::log_safe(path));
        } else {
            Logger::log(LogLevel::ERROR, words_.component,
                        std::string(words_.save_failure) + " to " + util::log_safe(path));
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::ERROR, words_.component,
                    std::string(words_.save_failure) + ": " + util::log_safe(e.what()));
    }
}

}  // namespace velmor::perception
