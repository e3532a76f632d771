// The raw 80-byte collector record every producer speaks: the process watcher,
// the pipe-link sampler, the simulation backend and the Endpoint Security frames,
// whose payload is this record byte for byte. Integers are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace velmor {

// Values of velmor_event::kind. 0 and 9 and above are never produced.
enum class RawEventKind : std::uint8_t {
    SPAWN = 1,
    BLOCK = 2,
    FEED = 3,
    CONTEND = 4,
    UNBLOCK = 5,
    UNFEED = 6,
    UNCONTEND = 7,
    EXIT = 8,
};

// Fields a kind does not use are zero; producers zero the whole record and copy
// at most 15 characters into each name, but a reader must not assume a NUL.
struct velmor_event {
    std::uint64_t timestamp_ns;  // monotonic clock
    std::uint32_t pid;           // source: parent of a spawn, the exiting process
    std::uint32_t target_pid;    // target: child of a spawn; 0 when none
    std::uint64_t address;       // wait address of a block and its end
    std::uint64_t inode;         // inode or pipe id of a feed and its end
    std::uint32_t dev_major;     // device pair of a contention and its end
    std::uint32_t dev_minor;
    std::uint8_t kind;           // RawEventKind
    char comm[16];               // NUL-padded
    char target_comm[16];        // NUL-padded
    std::uint8_t padding[7];
};

// The record is copied to and from the wire as raw bytes, so its layout must
// be exactly the wire's.
static_assert(std::endian::native == std::endian::little, "velmor_event is little-endian on the wire");
static_assert(sizeof(velmor_event) == 80);
static_assert(offsetof(velmor_event, timestamp_ns) == 0);
static_assert(offsetof(velmor_event, pid) == 8);
static_assert(offsetof(velmor_event, target_pid) == 12);
static_assert(offsetof(velmor_event, address) == 16);
static_assert(offsetof(velmor_event, inode) == 24);
static_assert(offsetof(velmor_event, dev_major) == 32);
static_assert(offsetof(velmor_event, dev_minor) == 36);
static_assert(offsetof(velmor_event, kind) == 40);
static_assert(offsetof(velmor_event, comm) == 41);
static_assert(offsetof(velmor_event, target_comm) == 57);
static_assert(offsetof(velmor_event, padding) == 73);

}  // namespace velmor
