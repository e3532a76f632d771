// The learning file ("learning.json"): eight lines holding the learned scorer
// weights and the feedback count. Read by a key scanner rather than a JSON
// parser, so a hand-edited or truncated file still gives every value it has;
// read only as a regular file of bounded size, never through a link or a FIFO.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/confidence_model.h"

namespace velmor::learning {

// Eight short lines; anything larger is not a learning file.
inline constexpr std::uint64_t kMaxLearningFileBytes = 1024 * 1024;

struct LearningFileRead {
    enum class Status { MISSING, REFUSED, READ };
    Status status = Status::MISSING;
    // REFUSED: what is wrong, worded to follow the path ("is a symbolic link").
    std::string refusal;
    // REFUSED: a regular file is there (one that may be kept aside; a link,
    // FIFO or folder never is).
    bool regular_file = false;
    // READ: the values as read, not yet normalised; a key without a readable
    // value holds its default.
    ScorerWeights weights;
    // READ: keys whose value was missing, not a number, out of the float
    // range, not finite or negative, in file order of the keys.
    std::vector<std::string> unreadable_keys;
};

// The number after the first quoted key and the colon that follows it; false,
// with `value` untouched, when there is no readable one.
bool scan_learning_value(const std::string& text, const char* key, float& value);

LearningFileRead read_learning_file(const std::string& path);

// The file's exact text: weights in printf "%g" form, the count in decimal.
std::string format_learning_file(const ScorerWeights& weights, std::uint64_t feedback_count);

}  // namespace velmor::learning
