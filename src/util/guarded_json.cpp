#include "util/guarded_json.h"

#include <sys/stat.h>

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

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace velmor::util
