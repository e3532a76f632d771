#include "util/guarded_json.h"

#include <sys/stat.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "util/file_io.h"
#include "util/json_nesting.h"

namespace velmor::util {

nlohmann::json parse_json_within(const std::string& text, int max_nesting) {
    if (!json_nesting_within(text, max_nesting))
        throw std::invalid_argument("nesting deeper than " + std::to_string(max_nesting) + " levels");
    return nlohmann::json::parse(text);
}

JsonStateRead read_json_state(const std::string& path, std::uint64_t max_bytes, int max_nesting) {
    JsonStateRead out;
    std::string text;
    const GuardedRead read = read_guarded(path, max_bytes, text);
    if (read.status == ReadStatus::MISSING) return out;
    if (read.status == ReadStatus::REFUSED) {
        out.status = JsonStateRead::Status::REFUSED;
        out.problem = read.refusal;
        out.regular_file = is_regular_file(path);
        return out;
    }
    try {
        out.doc = parse_json_within(text, max_nesting);
        out.status = JsonStateRead::Status::OK;
    } catch (const std::exception& e) {
        out.status = JsonStateRead::Status::MALFORMED;
        out.problem = e.what();
    }
    return out;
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
