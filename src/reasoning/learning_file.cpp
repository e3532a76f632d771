#include "reasoning/learning_file.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util/file_io.h"
#include "util/guarded_json.h"

namespace velmor::learning {

bool scan_learning_value(const std::string& text, const char* key, float& value) {
    const std::string quoted = std::string("\"") + key + "\"";
    const std::size_t at = text.find(quoted);
    if (at == std::string::npos) return false;
    const std::size_t colon = text.find(':', at + quoted.size());
    if (colon == std::string::npos) return false;
    // strtof stops at the first NUL, so a binary file ends the number there.
    const char* begin = text.c_str() + colon + 1;
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(begin, &end);
    if (end == begin) return false;
    // ERANGE also marks a number that is only below the normal range: the
    // writer writes such a weight, and strtof gives it back (not 0) as it is.
    if (errno == ERANGE && !(v != 0.0f && std::fabs(v) < FLT_MIN)) return false;
    // "nan", "inf" and negatives convert, but none is a weight: nan once
    // reached the scorer and was written back.
    if (!std::isfinite(v) || v < 0.0f) return false;
    value = v;
    return true;
}

LearningFileRead read_learning_file(const std::string& path) {
    LearningFileRead out;
    std::string text;
    const util::GuardedRead read = util::read_guarded(path, kMaxLearningFileBytes, text);
    if (read.status == util::ReadStatus::MISSING) return out;
    if (read.status == util::ReadStatus::REFUSED) {
        out.status = LearningFileRead::Status::REFUSED;
        out.refusal = read.refusal;
        out.regular_file = util::is_regular_file(path);
        return out;
    }
    out.status = LearningFileRead::Status::READ;
    struct Slot {
        const char* key;
        float* value;
    };
    const Slot slots[] = {{"w1_temporal", &out.weights.w1_temporal},
                          {"w2_hold", &out.weights.w2_hold},
                          {"w3_resource", &out.weights.w3_resource},
                          {"lambda", &out.weights.lambda}};
    for (const Slot& slot : slots) {
        if (!scan_learning_value(text, slot.key, *slot.value)) out.unreadable_keys.emplace_back(slot.key);
    }
    return out;
}

std::string format_learning_file(const ScorerWeights& w, std::uint64_t feedback_count) {
    auto g = [](float v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
        return std::string(buf);
    };
    std::string text;
    text.reserve(160);
    text += "{\n  \"weights\": {\n";
    text += "    \"w1_temporal\": " + g(w.w1_temporal) + ",\n";
    text += "    \"w2_hold\": " + g(w.w2_hold) + ",\n";
    text += "    \"w3_resource\": " + g(w.w3_resource) + ",\n";
    text += "    \"lambda\": " + g(w.lambda) + "\n";
    text += "  },\n  \"feedback_count\": " + std::to_string(feedback_count) + "\n";
    text += "}\n";
    return text;
}

}  // namespace velmor::learning
