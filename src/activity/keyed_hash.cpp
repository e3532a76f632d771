#include "activity/keyed_hash.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace velmor::activity {

namespace {

struct Key {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

Key draw_key() {
    Key key;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof key) == 1) return key;
    // No random source: the key still differs at each start, though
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

// SipHash-c-d (c rounds a word, d to finish) of a whole message.
template <int C, int D>
class SipHash {
public:
    explicit SipHash(const Key& key)
        : v0_(0x736f6d6570736575ULL ^ key.k0),
          v1_(0x646f72616e646f6dULL ^ key.k1),
          v2_(0x6c7967656e657261ULL ^ key.k0),
          v3_(0x7465646279746573ULL ^ key.k1) {}

    // Full words straight from the bytes, the last few gathered into one word
    // with the length, as SipHash pads them.
    std::uint64_t whole(const unsigned char* p, std::size_t n) {
        const std::size_t words = n / 8;
        for (std::size_t i = 0; i < words; ++i, p += 8) {
            std::uint64_t m;
            std::memcpy(&m, p, 8);
            block(m);
        }
        std::uint64_t last = 0;
        std::memcpy(&last, p, n % 8);
        block(last | (static_cast<std::uint64_t>(n & 0xff) << 56));
        v2_ ^= 0xff;
        for (int i = 0; i < D; ++i) round();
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
        for (int i = 0; i < C; ++i) round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
};

}  // namespace

namespace {

// The journal's indexes use SipHash-1-3: the same keyed construction with
// fewer rounds (as other hash tables keyed against flooding use), since an
// import asks the indexes a few times a record and SipHash-2-4's rounds cost
// a sixth of its time; the 2-4 form checks the shared code against the
// published vectors.
using IndexHash = SipHash<1, 3>;

template <class Hash>
std::uint64_t sip_whole(const Key& key, const unsigned char* p, std::size_t n) {
    Hash h(key);
    return h.whole(p, n);
}

}  // namespace

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    return sip_whole<SipHash<2, 4>>(Key{k0, k1}, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::uint64_t keyed_hash(std::string_view bytes) {
    return sip_whole<IndexHash>(process_key(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::uint64_t keyed_hash(std::string_view bytes, std::uint64_t number) {
    // A name and a time fit a buffer on the stack nearly always.
    unsigned char buffer[128];
    std::string longer;
    unsigned char* message = buffer;
    if (bytes.size() + 8 > sizeof buffer) {
        longer.resize(bytes.size() + 8);
        message = reinterpret_cast<unsigned char*>(longer.data());
    }
    std::memcpy(message, bytes.data(), bytes.size());
    std::memcpy(message + bytes.size(), &number, 8);
    return sip_whole<IndexHash>(process_key(), message, bytes.size() + 8);
}

}  // namespace velmor::activity
