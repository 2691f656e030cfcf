/*
 * Computes a keyed 64-bit hash over a list of byte strings. The key is two words, drawn by
 * random() from the kernel's random source, and hash() feeds the pieces through a fresh
 * SipHash-1-3 state, so one Hasher gives equal results for equal lists and keeps nothing between
 * calls.
 */
#include "core/hash.h"

#include <sys/random.h>

#include <bit>
#include <cstring>
#include <random>

namespace kvharbor_core {

namespace {

// SipHash state over a stream of bytes fed in any pieces.
class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ull),
        v1_(k1 ^ 0x646f72616e646f6dull),
        v2_(k0 ^ 0x6c7967656e657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  void write(const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += len;
    while (len > 0) {
      // pending_len_ is below 8 at the start of each pass. With 3 bytes pending and 10 more to
      // write, the first pass takes 5 and compresses, and the second leaves 5 pending.
      const std::size_t take = std::min(len, 8 - pending_len_);
      std::memcpy(reinterpret_cast<unsigned char*>(&pending_) + pending_len_, p, take);
      pending_len_ += take;
      p += take;
      len -= take;
      if (pending_len_ == 8) {
        compress(pending_);
        pending_ = 0;
        pending_len_ = 0;
      }
    }
  }

  std::uint64_t finish() {
    // At most 7 bytes are pending here, so the top byte is free for the total length modulo 256.
    const std::uint64_t last = pending_ | (static_cast<std::uint64_t>(total_ & 0xff) << 56);
    compress(last);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t pending_ = 0;  // little-endian bytes not yet compressed
  std::size_t pending_len_ = 0;
  std::size_t total_ = 0;
};

}  // namespace

Hasher Hasher::random() {
  std::uint64_t key[2];
  if (getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
    std::random_device device;  // getrandom is always there on supported kernels
    key[0] = (std::uint64_t{device()} << 32) | device();
    key[1] = (std::uint64_t{device()} << 32) | device();
  }
  return Hasher(key[0], key[1]);
}

std::uint64_t Hasher::hash(std::initializer_list<std::string_view> pieces) const {
  SipHash13 h(k0_, k1_);
  for (std::string_view piece : pieces) {
    // The length prefix keeps the borders between pieces in the hash: without it "ab", "c" and
    // "a", "bc" would feed the same bytes.
    const std::uint64_t len = piece.size();
    h.write(&len, sizeof len);
    h.write(piece.data(), piece.size());
  }
  return h.finish();
}

}  // namespace kvharbor_core
