/*
 * Counts the processors in the calling thread's affinity mask, falling back to the hardware thread
 * count and then to one.
 */
#include "query/reader_slots.h"

#include <sched.h>

#include <thread>

namespace velmor::query {

unsigned ReaderSlots::processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace velmor::query
