// Emptying a container whose record is about to be filled again: its buffer
// is kept so the next contents need no allocation, unless an unusual entry
// grew it past `keep`, which would otherwise stay allocated for whatever
// fills the record next.
#pragma once

#include <cstddef>

namespace velmor::util {

template <typename T>
void clear_for_reuse(T& container, std::size_t keep) {
    if (container.capacity() > keep) {
        T().swap(container);
    } else {
        container.clear();
    }
}

}  // namespace velmor::util
