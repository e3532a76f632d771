// See history_file.h. The callers hold their own locks around each call.
#include "perception/history_file.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

#include "logging/logging.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/clock.h"
#include "util/kept_aside.h"

namespace velmor::perception {

namespace {
// No history of ours nests deeper than a record's lists.
constexpr int kMaxNesting = 64;
// Invalid UTF-8 in a text (from an event) is written as U+FFFD rather than
// throwing out of the shutdown save; valid text is not touched.
constexpr auto kInvalidUtf8 = nlohmann::json::error_handler_t::replace;
}  // namespace

namespace compact_bytes {

std::uint64_t of_text(const std::string& text) {
    if (util::json_text_unescaped(text)) return text.size() + 2;
    return nlohmann::json(text).dump(-1, ' ', false, kInvalidUtf8).size();
}

std::uint64_t of_number(double value) { return nlohmann::json(value).dump().size(); }

std::uint64_t of_unsigned(std::uint64_t value) {
    std::uint64_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

std::uint64_t of_signed(std::int64_t value) {
    return value < 0 ? 1 + of_unsigned(0 - static_cast<std::uint64_t>(value)) : of_unsigned(static_cast<std::uint64_t>(value));
}

std::uint64_t of_texts(const std::vector<std::string>& texts) {
    std::uint64_t bytes = 2 + (texts.empty() ? 0 : texts.size() - 1);
    for (const std::string& text : texts) bytes += of_text(text);
    return bytes;
}

std::uint64_t of_unsigneds(const std::vector<std::uint64_t>& values) {
    std::uint64_t bytes = 2 + (values.empty() ? 0 : values.size() - 1);
    for (const std::uint64_t value : values) bytes += of_unsigned(value);
    return bytes;
}

std::uint64_t of_object(std::initializer_list<std::pair<std::string_view, std::uint64_t>> members) {
    std::uint64_t bytes = 2 + (members.size() == 0 ? 0 : members.size() - 1);
    for (const auto& [name, value] : members) bytes += name.size() + 3 + value;
    return bytes;
}

}  // namespace compact_bytes

util::JsonStateLimits HistoryFile::limits() const { return {max_bytes_, kMaxNesting, 1, max_memory_}; }

std::size_t HistoryFile::first_fitting(const std::vector<std::uint64_t>& sizes, std::uint64_t max_bytes) {
    // "[" and "]", the records, and a comma between each two.
    std::uint64_t total = 2;
    for (const std::uint64_t size : sizes) total += size;
    if (!sizes.empty()) total += sizes.size() - 1;
    std::size_t first = 0;
    while (first < sizes.size() && total > max_bytes) {
        total -= sizes[first] + (first + 1 < sizes.size() ? 1 : 0);
        ++first;
    }
    return first;
}

std::optional<HistoryFile::Read> HistoryFile::read_records(const std::string& path, const Taker& take) {
    // The written-back size of each record taken, oldest first.
    std::vector<std::uint64_t> sizes;
    bool whole = true;
    // The first record that throws: nothing after it is taken.
    std::string fault;
    auto one = [&](const nlohmann::json& record) {
        if (!fault.empty()) return;
        try {
            if (const std::optional<std::uint64_t> size = take(record))
                sizes.push_back(*size);
            else
                whole = false;
        } catch (const std::exception& e) {
            // Not the record's fault: the whole read is given up.
            if (util::is_out_of_memory(e)) throw;
            fault = e.what();
            if (fault.empty()) fault = "unreadable entry";
        }
    };
    util::JsonStateRead read =
        util::read_json_state(path, limits(), [&](std::string_view, nlohmann::json&& record) { one(record); });
    // What is left of the document may be all of it (an object of records).
    struct Released {
        nlohmann::json& doc;
        ~Released() { util::release_json(doc); }
    } released{read.doc};
    switch (read.status) {
        case util::JsonStateRead::Status::MISSING:
            // Every first start: nothing to read is no fault.
            Logger::log(LogLevel::INFO, words_.component,
                        std::string("No ") + words_.what + " at " + util::log_safe(path) + " yet, starting empty");
            return std::nullopt;
        case util::JsonStateRead::Status::REFUSED:
            Logger::log(LogLevel::ERROR, words_.component,
                        "Failed to open file for reading: " + util::log_safe(path) + " " + read.problem);
            if (read.regular_file) unusable_path_ = path;
            return std::nullopt;
        case util::JsonStateRead::Status::MALFORMED:
            if (read.out_of_memory) {
                Logger::log(LogLevel::ERROR, words_.component,
                            std::string("Failed to load ") + words_.what + " from " + util::log_safe(path) + ": " +
                                util::log_safe(read.problem));
            } else {
                Logger::log(LogLevel::ERROR, words_.component,
                            std::string("Failed to parse ") + words_.what + ": " + util::log_safe(read.problem));
            }
            unusable_path_ = path;
            return std::nullopt;
        case util::JsonStateRead::Status::OK:
            break;
    }
    try {
        // What is left of the document: an object's members, or a lone value.
        const nlohmann::json& rest = read.doc;
        if (rest.is_object()) {
            for (const auto& element : rest) one(element);
        } else if (!rest.is_array() && !rest.is_null()) {
            one(rest);
        }
    } catch (const std::exception& e) {
        if (!util::is_out_of_memory(e)) throw;
        note_out_of_memory(path, e);
        return std::nullopt;
    }
    if (!fault.empty()) {
        Logger::log(LogLevel::ERROR, words_.component,
                    std::string("Failed to parse ") + words_.what + ": " + util::log_safe(fault));
        unusable_path_ = path;
    }
    // A record written back is never costlier to read than it was (its texts
    // are written as short as they can be, its members are the writer's own),
    // but it may be longer: a float read from "0" is written "0.0", and the
    // file may have been compact. Those that would pass the cap are not taken
    // silently, and the file stays as it was until the save keeps it aside.
    const std::size_t left_out = first_fitting(sizes, max_bytes_);
    if (left_out > 0) {
        Logger::log(LogLevel::WARN, words_.component,
                    "Left out the " + std::to_string(left_out) + " oldest of " + std::to_string(sizes.size()) + " " +
                        words_.what + " entries of " + util::log_safe(path) +
                        ": written back with the newer ones they would make it larger than " +
                        util::describe_size(max_bytes_));
        unusable_path_ = path;
    }
    if (!fault.empty()) return Read{left_out, false};
    if (!whole)
        unusable_path_ = path;
    else if (left_out == 0 && unusable_path_ == path)
        unusable_path_.clear();
    return Read{left_out, true};
}

void HistoryFile::note_loaded(const std::string& path, std::size_t count) const {
    Logger::log(LogLevel::INFO, words_.component,
                "Loaded " + std::to_string(count) + " " + words_.what + " entries from " + util::log_safe(path));
}

void HistoryFile::note_out_of_memory(const std::string& path, const std::exception& e) {
    Logger::log(LogLevel::ERROR, words_.component,
                std::string("Failed to load ") + words_.what + " from " + util::log_safe(path) +
                    ": ran out of memory (" + util::log_safe(e.what()) + ")");
    unusable_path_ = path;
}

std::string HistoryFile::fitting_compact_text(const nlohmann::json& doc, std::size_t& left_out, std::string& why,
                                              std::string& refusal) const {
    const auto& records = doc.get_ref<const nlohmann::json::array_t&>();
    const std::size_t n = records.size();
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> costs;
    sizes.reserve(n);
    costs.reserve(n);
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
        const std::string record = records[i].dump(-1, ' ', false, kInvalidUtf8);
        sizes.push_back(record.size());
        costs.push_back(util::measure_json_record(record, kMaxNesting));
        if (i) text += ',';
        text += record;
    }
    text += ']';
    left_out = 0;
    refusal.clear();
    why = util::json_state_refusal(text, limits());
    if (why.empty()) return text;

    // The oldest go until the rest is within the cap, and every record that
    // alone costs more than the reader may hold goes with all before it.
    std::size_t first = first_fitting(sizes, max_bytes_);
    const std::uint64_t frame = util::measure_json("[]", kMaxNesting, 1).document_bytes;
    const std::uint64_t record_budget = max_memory_ > frame ? max_memory_ - frame : 0;
    for (std::size_t i = n; i-- > first;) {
        if (costs[i] > record_budget) {
            first = i + 1;
            break;
        }
    }
    // Records [0, gone) are out of the text; each took its size and a comma
    // (the last one none).
    std::size_t gone = 0;
    auto drop_to = [&](std::size_t to) {
        std::uint64_t bytes = 0;
        for (; gone < to; ++gone) bytes += sizes[gone] + (gone + 1 < n ? 1 : 0);
        text.erase(1, static_cast<std::size_t>(bytes));
    };
    drop_to(first);
    // The reader's own checks decide; the choice above only saves trying
    // every count.
    refusal = util::json_state_refusal(text, limits());
    while (gone < n && !refusal.empty()) {
        drop_to(gone + 1);
        refusal = util::json_state_refusal(text, limits());
    }
    left_out = gone;
    return text;
}

bool HistoryFile::write(const std::string& path, const nlohmann::json& doc) {
    try {
        std::size_t left_out = 0;
        std::string text = doc.dump(2, ' ', false, kInvalidUtf8);
        std::string refusal = util::json_state_refusal(text, limits());
        if (!refusal.empty() && doc.is_array()) {
            text = std::string();
            std::string why;
            text = fitting_compact_text(doc, left_out, why, refusal);
            if (left_out > 0) {
                Logger::log(LogLevel::WARN, words_.component,
                            "Left the " + std::to_string(left_out) + " oldest of " + std::to_string(doc.size()) +
                                " " + words_.what + " entries out of " + util::log_safe(path) + ": with them it " +
                                why);
            }
        }
        // Whatever happens, no file its reader would refuse is written.
        if (!refusal.empty()) {
            Logger::log(LogLevel::ERROR, words_.component,
                        std::string(words_.save_failure) + ": " + util::log_safe(path) + " " + refusal);
            errno = EFBIG;
            return false;
        }
        // The unusable file is kept aside in the same step as the new text
        // takes its place: a kill between the two leaves one of them there.
        const bool keep_unusable = !unusable_path_.empty() && unusable_path_ == path;
        util::KeepReplaced keep{path + ".bad-", words_.component, util::SystemClock::instance().now_ns()};
        util::AtomicWriteOptions options;
        options.keep_replaced = keep_unusable ? &keep : nullptr;
        if (util::atomic_write_bytes(path, text.data(), text.size(), options)) {
            if (keep_unusable) {
                if (!keep.kept.empty())
                    Logger::log(LogLevel::WARN, words_.component,
                                std::string("Unusable ") + words_.what + " kept as " + util::log_safe(keep.kept));
                unusable_path_.clear();
            }
            Logger::log(LogLevel::INFO, words_.component,
                        std::string("Saved ") + words_.what + " to " + util::log_safe(path));
            return true;
        }
        if (keep.error != 0) {
            Logger::log(LogLevel::ERROR, words_.component,
                        std::string(words_.save_failure) + ": the unusable file at " + util::log_safe(path) +
                            " could not be kept aside (" + std::strerror(keep.error) + ")");
            errno = keep.error;
            return false;
        }
        const int error = errno;
        Logger::log(LogLevel::ERROR, words_.component,
                    std::string(words_.save_failure) + " to " + util::log_safe(path) +
                        (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
        errno = error;
        return false;
    } catch (const std::exception& e) {
        Logger::log(LogLevel::ERROR, words_.component,
                    std::string(words_.save_failure) + ": " + util::log_safe(e.what()));
        errno = util::is_out_of_memory(e) ? ENOMEM : EIO;
        return false;
    }
}

}  // namespace velmor::perception
