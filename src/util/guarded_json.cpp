#include "util/guarded_json.h"

#include <sys/stat.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "util/file_io.h"

namespace velmor::util {

namespace {

// What the library's document takes, as glibc's allocator hands it out
// (chunks of 16 bytes with 8 of overhead, 32 at least) on a 64-bit build.
constexpr std::uint64_t chunk(std::uint64_t bytes) {
    const std::uint64_t with_header = bytes + 8;
    const std::uint64_t rounded = (with_header + 15) / 16 * 16;
    return rounded < 32 ? 32 : rounded;
}
constexpr std::uint64_t kValueBytes = sizeof(nlohmann::json);
// An object is a std::map: its header, and per member a tree node holding the
// key's std::string and the value.
constexpr std::uint64_t kObjectBytes = chunk(sizeof(nlohmann::json::object_t));
constexpr std::uint64_t kMemberBytes = chunk(32 + sizeof(std::string) + kValueBytes);
// An array is a std::vector: its header, and per element one value. The
// vector doubles as it grows, and while it moves the old storage and the new
// are both held: three values' room per element at the worst moment.
constexpr std::uint64_t kArrayBytes = chunk(sizeof(nlohmann::json::array_t));
constexpr std::uint64_t kElementBytes = 3 * kValueBytes;
constexpr std::uint64_t kStringBytes = chunk(sizeof(std::string));
// Text up to this length lives inside the std::string itself.
constexpr std::size_t kShortString = 15;

std::uint64_t long_text_bytes(std::size_t raw_length) {
    return raw_length > kShortString ? chunk(raw_length + 1) : 0;
}

}  // namespace

JsonShape measure_json(std::string_view text, int max_nesting, int record_depth) {
    JsonShape shape;
    // One entry per open container: true for an object.
    std::vector<bool> open;
    open.reserve(static_cast<std::size_t>(max_nesting > 0 ? max_nesting : 0) + 1);
    // In an object, whether the next string is a member's name.
    bool expect_key = false;
    bool in_scalar = false;
    const std::size_t n = text.size();
    const std::size_t records_at = record_depth > 0 ? static_cast<std::size_t>(record_depth) : 0;
    // The document's bytes when the record being read began.
    bool in_record = false;
    std::uint64_t record_began = 0;
    auto begin_value = [&] {
        if (records_at == 0 || in_record || open.size() != records_at || open.back()) return;
        in_record = true;
        record_began = shape.document_bytes;
    };
    // Called after each value ends: the record is done once the containers
    // are back at the depth it began at.
    auto end_value = [&] {
        if (!in_record || open.size() != records_at) return;
        in_record = false;
        const std::uint64_t bytes = shape.document_bytes - record_began;
        shape.record_bytes += bytes;
        if (bytes > shape.largest_record_bytes) shape.largest_record_bytes = bytes;
    };
    // The slot a value starting now takes in its container; a member's was
    // counted with its name.
    auto slot = [&] {
        if (open.empty()) shape.document_bytes += kValueBytes;
        else if (!open.back()) shape.document_bytes += kElementBytes;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            in_scalar = false;
            const std::size_t start = i + 1;
            // The closing quote: the first one not escaped, that is not after
            // an odd run of backslashes. Found by memchr, as texts are long.
            for (std::size_t from = start;;) {
                const void* quote = std::memchr(text.data() + from, '"', n - from);
                if (quote == nullptr) {
                    i = n;
                    break;
                }
                const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
                std::size_t run = at;
                while (run > start && text[run - 1] == '\\') --run;
                if ((at - run) % 2 == 0) {
                    i = at;
                    break;
                }
                from = at + 1;
            }
            const std::size_t length = i - start;
            if (!open.empty() && open.back() && expect_key) {
                shape.document_bytes += kMemberBytes + long_text_bytes(length);
                expect_key = false;
            } else {
                begin_value();
                slot();
                shape.document_bytes += kStringBytes + long_text_bytes(length);
                end_value();
            }
            continue;
        }
        switch (c) {
            case '{':
            case '[':
                in_scalar = false;
                begin_value();
                slot();
                if (static_cast<int>(open.size()) >= max_nesting) {
                    shape.within_nesting = false;
                    return shape;
                }
                open.push_back(c == '{');
                shape.document_bytes += c == '{' ? kObjectBytes : kArrayBytes;
                expect_key = c == '{';
                break;
            case '}':
            case ']':
                in_scalar = false;
                if (!open.empty()) open.pop_back();
                expect_key = false;
                end_value();
                break;
            case ',':
                in_scalar = false;
                expect_key = !open.empty() && open.back();
                break;
            case ':':
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                in_scalar = false;
                break;
            default:
                // A number or a literal: inline in its slot.
                if (!in_scalar) {
                    in_scalar = true;
                    begin_value();
                    slot();
                    end_value();
                }
                break;
        }
    }
    return shape;
}

namespace {

// Read record by record, the records are never all held at once.
std::uint64_t held_bytes(const JsonShape& shape) {
    return shape.document_bytes - shape.record_bytes + shape.largest_record_bytes;
}

void check_shape(const JsonShape& shape, int max_nesting, std::uint64_t max_memory) {
    if (!shape.within_nesting)
        throw std::invalid_argument("nesting deeper than " + std::to_string(max_nesting) + " levels");
    if (held_bytes(shape) > max_memory)
        throw std::invalid_argument("the document would take more than " + describe_size(max_memory) +
                                    " of memory to read");
}

// Builds the document as the library's own parser does, except that a record
// is built apart and handed over when it ends, never placed in its list.
class RecordReader {
public:
    using json = nlohmann::json;

    RecordReader(std::size_t record_depth, const JsonRecordTaker& take) : records_at_(record_depth), take_(take) {}
    // Left early (the text or the taker failed), it may hold a large part
    // of the document.
    ~RecordReader() {
        release_json(record_);
        release_json(root_);
    }
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    json& result() { return root_; }

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(json::number_float_t value, const std::string& /*text*/) { return scalar(json(value)); }
    bool string(std::string& value) { return scalar(json(std::move(value))); }
    bool binary(json::binary_t& value) { return scalar(json(std::move(value))); }
    bool start_object(std::size_t /*count*/) { return open(json::value_t::object); }
    bool start_array(std::size_t /*count*/) { return open(json::value_t::array); }
    bool key(std::string& name) {
        if (stack_.size() == 1) list_ = name;
        member_ = &(*stack_.back())[name];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& fault) {
        throw fault;
    }

private:
    // A value beginning now is a record when its list sits just above it.
    bool at_record() const { return stack_.size() == records_at_ && stack_.back()->is_array(); }

    json* place(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool scalar(json&& value) {
        if (records_at_ != 0 && at_record())
            take_(list_, std::move(value));
        else
            place(std::move(value));
        return true;
    }
    bool open(json::value_t type) {
        if (records_at_ != 0 && at_record()) {
            record_ = json(type);
            stack_.push_back(&record_);
        } else {
            stack_.push_back(place(json(type)));
        }
        return true;
    }
    bool close() {
        stack_.pop_back();
        if (records_at_ != 0 && at_record()) {
            take_(list_, std::move(record_));
            release_json(record_);
        }
        return true;
    }

    const std::size_t records_at_;
    const JsonRecordTaker& take_;
    json root_;
    json record_;
    std::vector<json*> stack_;
    json* member_ = nullptr;
    std::string list_;
};

}  // namespace

nlohmann::json parse_json_within(const std::string& text, int max_nesting) {
    check_shape(measure_json(text, max_nesting), max_nesting, kMaxJsonDocumentBytes);
    return nlohmann::json::parse(text);
}

nlohmann::json parse_json_records(const std::string& text, int max_nesting, int record_depth,
                                  const JsonRecordTaker& take, std::uint64_t max_memory) {
    check_shape(measure_json(text, max_nesting, record_depth), max_nesting, max_memory);
    RecordReader reader(static_cast<std::size_t>(record_depth > 0 ? record_depth : 0), take);
    nlohmann::json::sax_parse(text, &reader);
    return std::move(reader.result());
}

std::string json_state_refusal(std::string_view text, const JsonStateLimits& limits) {
    if (text.size() > limits.max_bytes) return "would be larger than " + describe_size(limits.max_bytes);
    const JsonShape shape = measure_json(text, limits.max_nesting, limits.record_depth);
    if (!shape.within_nesting) return "would nest deeper than " + std::to_string(limits.max_nesting) + " levels";
    if (held_bytes(shape) > limits.max_memory)
        return "would take more than " + describe_size(limits.max_memory) + " of memory to read";
    return {};
}

std::uint64_t measure_json_record(std::string_view record_text, int max_nesting) {
    // Measured alone, the record is the document's root value; in its list it
    // takes an element's slot instead.
    const JsonShape shape = measure_json(record_text, max_nesting);
    if (!shape.within_nesting) return UINT64_MAX;
    return shape.document_bytes - kValueBytes + kElementBytes;
}

bool json_text_unescaped(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

void release_json(nlohmann::json& value) noexcept {
    if (value.is_array()) {
        auto& elements = value.get_ref<nlohmann::json::array_t&>();
        for (auto& element : elements) release_json(element);
        elements.clear();
    } else if (value.is_object()) {
        auto& members = value.get_ref<nlohmann::json::object_t&>();
        for (auto& member : members) release_json(member.second);
        members.clear();
    }
    value = nullptr;
}

bool is_out_of_memory(const std::exception& e) {
    return dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr;
}

JsonStateRead read_json_state(const std::string& path, const JsonStateLimits& limits, const JsonRecordTaker& take) {
    JsonStateRead out;
    try {
        std::string text;
        const GuardedRead read = read_guarded(path, limits.max_bytes, text);
        if (read.status == ReadStatus::MISSING) return out;
        if (read.status == ReadStatus::REFUSED) {
            out.status = JsonStateRead::Status::REFUSED;
            out.problem = read.refusal;
            out.regular_file = is_regular_file(path);
            return out;
        }
        out.doc = parse_json_records(text, limits.max_nesting, limits.record_depth, take, limits.max_memory);
        out.status = JsonStateRead::Status::OK;
    } catch (const std::exception& e) {
        out.status = JsonStateRead::Status::MALFORMED;
        out.out_of_memory = is_out_of_memory(e);
        out.problem = out.out_of_memory ? std::string("ran out of memory (") + e.what() + ")" : e.what();
    }
    return out;
}

JsonStateRead read_json_state(const std::string& path, std::uint64_t max_bytes, int max_nesting, int record_depth,
                              const JsonRecordTaker& take) {
    return read_json_state(path, JsonStateLimits{max_bytes, max_nesting, record_depth, kMaxJsonDocumentBytes}, take);
}

namespace {

[[noreturn]] void json_out_of_range(const char* key, const nlohmann::json& value) {
    throw std::out_of_range(std::string("value of '") + key + "' is out of range: " + value.dump());
}

}  // namespace

std::uint64_t json_to_u64(const nlohmann::json& value, const char* key) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(d > -1.0 && d < 18446744073709551616.0)) json_out_of_range(key, value);
    } else if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
        json_out_of_range(key, value);
    }
    return value.get<std::uint64_t>();
}

std::uint64_t read_json_u64(const nlohmann::json& record, const char* key) { return json_to_u64(record.at(key), key); }

std::vector<std::uint64_t> read_json_u64_list(const nlohmann::json& record, const char* key) {
    const nlohmann::json& value = record.at(key);
    if (!value.is_array()) return value.get<std::vector<std::uint64_t>>();  // throws the library's type error
    std::vector<std::uint64_t> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(json_to_u64(element, key));
    return out;
}

std::int32_t read_json_i32(const nlohmann::json& record, const char* key) {
    const nlohmann::json& value = record.at(key);
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(d > -2147483649.0 && d < 2147483648.0)) json_out_of_range(key, value);
    } else if (value.is_number_integer()) {
        if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 2147483647ULL
                                       : (value.get<std::int64_t>() < -2147483648LL ||
                                          value.get<std::int64_t>() > 2147483647LL)) {
            json_out_of_range(key, value);
        }
    }
    return value.get<std::int32_t>();
}

float read_json_float(const nlohmann::json& record, const char* key) {
    const nlohmann::json& value = record.at(key);
    if (value.is_number_float() && !(std::fabs(value.get<double>()) <= FLT_MAX)) json_out_of_range(key, value);
    return value.get<float>();
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace velmor::util
