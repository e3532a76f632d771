// The hash behind every index of the journal whose keys come from outside
// (ids, paths, application names and starts read from a file or an import):
// SipHash-1-3 under a 128-bit key drawn afresh at each start, so no document
// or file can be written ahead of time whose keys pile up in one run of an
// index, as they can against a fixed, public hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmor::activity {

// The bytes, under this process's key.
std::uint64_t keyed_hash(std::string_view bytes);
// The bytes followed by the number's eight bytes: one key made of a text and
// a time, hashed as a whole.
std::uint64_t keyed_hash(std::string_view bytes, std::uint64_t number);

// SipHash-2-4 under a key of one's choosing, by the code the two above run
// with fewer rounds: what checks that code against the published vectors.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// For the standard unordered containers, keyed by std::string or std::string_view.
struct KeyedHash {
    std::size_t operator()(std::string_view bytes) const { return static_cast<std::size_t>(keyed_hash(bytes)); }
};

}  // namespace velmor::activity
