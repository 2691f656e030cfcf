#include "core/base/hash.h"

#include <sys/random.h>

#include <bit>
#include <cstring>
#include <random>

namespace kvharbor_core {

namespace {

// SipHash state over a stream of bytes fed in any pieces. Whole 8-byte
// words are loaded straight from the input; only the bytes that do not fill
// a word wait in `tail_`, so a piece that starts mid-word costs a shift and
// a merge, never a byte-by-byte copy.
class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ull),
        v1_(k1 ^ 0x646f72616e646f6dull),
        v2_(k0 ^ 0x6c7967656e657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  // Eight little-endian bytes of `x`, as if written byte by byte.
  void write_u64(std::uint64_t x) {
    total_ += 8;
    if (tail_len_ == 0) {
      compress(x);
      return;
    }
    const unsigned shift = 8 * static_cast<unsigned>(tail_len_);
    compress(tail_ | (x << shift));
    tail_ = x >> (64 - shift);
  }

  void write(const unsigned char* p, std::size_t len) {
    total_ += len;
    if (tail_len_ != 0) {
      const std::size_t fill = std::min(len, 8 - tail_len_);
      tail_ |= load_partial(p, fill) << (8 * tail_len_);
      tail_len_ += fill;
      p += fill;
      len -= fill;
      if (tail_len_ < 8) return;
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
    for (; len >= 8; p += 8, len -= 8) compress(load64(p));
    tail_ = load_partial(p, len);
    tail_len_ = len;
  }

  std::uint64_t finish() {
    compress(tail_ | (static_cast<std::uint64_t>(total_ & 0xff) << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);  // x86-64 is little-endian
    return v;
  }
  // The first `n` (< 8) bytes at p as a little-endian number.
  static std::uint64_t load_partial(const unsigned char* p, std::size_t n) {
    if (n >= 4) {
      std::uint32_t lo, hi;  // two overlapping loads cover 4 to 7 bytes
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      return lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    return static_cast<std::uint64_t>(p[0]) |
           (static_cast<std::uint64_t>(p[n / 2]) << (8 * (n / 2))) |
           (static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1)));
  }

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
  std::uint64_t tail_ = 0;  // the last tail_len_ bytes, not yet compressed
  std::size_t tail_len_ = 0;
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
    h.write_u64(piece.size());
    h.write(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  }
  return h.finish();
}

}  // namespace kvharbor_core
