// Growable byte buffer in which the writer assembles frames. Unlike
// std::vector<uint8_t> it leaves new bytes uninitialised (every byte of a frame
// is written anyway) and grows with realloc, which moves a large block by
// remapping its pages rather than copying and touching them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velmor::wal {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { std::free(data_); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Keeps the allocation: a batch of frames is assembled here again and again.
    void clear() { size_ = 0; }

    // Grows the buffer by n bytes and returns where they start; their contents
    // are unspecified until written. Pointers from earlier calls become invalid.
    std::uint8_t* extend(std::size_t n) {
        if (n > capacity_ - size_) grow(n);
        std::uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }

    // Gives back the unused end of the last extend(); n <= size().
    void shrink_to(std::size_t n) { size_ = n; }

private:
    void grow(std::size_t n) {
        std::size_t want = size_ + n;
        std::size_t cap = capacity_ < 4096 ? 4096 : capacity_;
        while (cap < want) cap *= 2;
        void* p = std::realloc(data_, cap);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        capacity_ = cap;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace velmor::wal
