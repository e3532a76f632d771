#include "activity/keyed_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace velmor::activity {

namespace {

struct Key {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

bool fill_random(void* out, std::size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t got = ::getrandom(at, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

Key draw_key() {
    Key key;
    if (fill_random(&key, sizeof key)) return key;
    // A kernel without getrandom: the key still differs at each start, though
    // one who can watch the process start could guess it.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k0 = now ^ (reinterpret_cast<std::uintptr_t>(&key) * 0x9E3779B97F4A7C15ULL);
    key.k1 = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
             (static_cast<std::uint64_t>(::getpid()) << 32);
    return key;
}

const Key& process_key() {
    static const Key key = draw_key();
    return key;
}

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4, fed a piece at a time.
class SipHash {
public:
    explicit SipHash(const Key& key)
        : v0_(0x736f6d6570736575ULL ^ key.k0),
          v1_(0x646f72616e646f6dULL ^ key.k1),
          v2_(0x6c7967656e657261ULL ^ key.k0),
          v3_(0x7465646279746573ULL ^ key.k1) {}

    void update(const unsigned char* p, std::size_t n) {
        length_ += n;
        if (pending_ != 0) {
            while (n > 0 && pending_ < 8) {
                tail_ |= static_cast<std::uint64_t>(*p++) << (8 * pending_++);
                --n;
            }
            if (pending_ < 8) return;
            block(tail_);
            tail_ = 0;
            pending_ = 0;
        }
        for (; n >= 8; n -= 8, p += 8) {
            std::uint64_t m;
            std::memcpy(&m, p, 8);  // little-endian: x86_64 only is built
            block(m);
        }
        for (; n > 0; --n) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * pending_++);
    }

    std::uint64_t finish() {
        block(tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56));
        v2_ ^= 0xff;
        for (int i = 0; i < 4; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void block(std::uint64_t m) {
        v3_ ^= m;
        round();
        round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    unsigned pending_ = 0;
    std::size_t length_ = 0;
};

}  // namespace

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    SipHash h(Key{k0, k1});
    h.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return h.finish();
}

std::uint64_t keyed_hash(std::string_view bytes) {
    SipHash h(process_key());
    h.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return h.finish();
}

std::uint64_t keyed_hash(std::string_view bytes, std::uint64_t number) {
    SipHash h(process_key());
    h.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    unsigned char raw[8];
    std::memcpy(raw, &number, 8);
    h.update(raw, 8);
    return h.finish();
}

}  // namespace velmor::activity
