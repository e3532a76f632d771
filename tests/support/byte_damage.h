// Small helpers that damage a file on purpose, for tests of readers that must
// notice: flip or set a byte, overwrite little-endian integers, cut the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::testing {

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::uint64_t file_size(const std::string& path) {
    return static_cast<std::uint64_t>(std::filesystem::file_size(path));
}

// Overwrites `width` bytes at `offset` with `value`, least significant first.
inline void set_le(const std::string& path, std::uint64_t offset, std::uint64_t value, int width) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) throw std::runtime_error("cannot open " + path);
    f.seekp(static_cast<std::streamoff>(offset));
    for (int i = 0; i < width; ++i) f.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void set_byte(const std::string& path, std::uint64_t offset, std::uint8_t value) {
    set_le(path, offset, value, 1);
}

inline std::uint8_t get_byte(const std::string& path, std::uint64_t offset) {
    auto bytes = read_bytes(path);
    return bytes.at(offset);
}

// XORs the byte at offset with mask (default: every bit).
inline void flip_byte(const std::string& path, std::uint64_t offset, std::uint8_t mask = 0xFF) {
    set_byte(path, offset, static_cast<std::uint8_t>(get_byte(path, offset) ^ mask));
}

inline void truncate_to(const std::string& path, std::uint64_t size) {
    std::filesystem::resize_file(path, size);
}

inline void shrink_by(const std::string& path, std::uint64_t bytes) {
    truncate_to(path, file_size(path) - bytes);
}

}  // namespace velmor::testing
