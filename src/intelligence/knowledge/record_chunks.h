// Chunked storage for the knowledge engines' records: the world model's
// entities and relationships, the belief engine's beliefs and subject lists.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace velmor::intelligence {

// Storage for records that never move, so they link one another by
// address: a chunk of them is allocated at a time, where one allocation
// per record (an aligned one, at that) cost a store that is still filling
// up more than the record itself.
template <typename Record>
class RecordChunks {
public:
    Record& emplace_back() {
        if (used_ == kChunk) {
            chunks_.push_back(std::make_unique<Record[]>(kChunk));
            used_ = 0;
        }
        return chunks_.back()[used_++];
    }
    void clear() {
        chunks_.clear();
        used_ = kChunk;
    }

private:
    static constexpr std::size_t kChunk = 64;
    std::vector<std::unique_ptr<Record[]>> chunks_;
    std::size_t used_ = kChunk;  // of the last chunk
};

}  // namespace velmor::intelligence
