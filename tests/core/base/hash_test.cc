#include "core/base/hash.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

// 200 bytes that differ from position to position.
std::string_view bytes(std::size_t from, std::size_t len) {
  static const std::string all = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    return s;
  }();
  return std::string_view(all).substr(from, len);
}

// Values that the streaming SipHash-1-3 gave before it loaded whole words:
// the tables and sketches of a running engine must keep hashing every key
// to the same value, whatever the piece lengths (every tail length, pieces
// that start in the middle of a word, several pieces). Every value here is
// also what a plain SipHash-1-3 written from the published algorithm
// (Aumasson and Bernstein, 2012; it reproduces their SipHash-2-4 vectors)
// gives over the length-prefixed message. The lengths 2 to 6 and 12 of the
// first table and the rows marked "reference" come from that alone: a block
// key hashes as the pair (namespace, hash), and those rows are keys whose
// last word ends 2, 4 or 6 bytes in, or whose 12-byte hash runs one word
// into a 4-byte tail.
TEST(Hasher, KeepsItsValues) {
  const Hasher h(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull);
  const Hasher g(0xdeadbeefcafef00dull, 0x0123456789abcdefull);
  EXPECT_EQ(h.hash({}), 0xabac0158050fc4dcull);

  const std::pair<std::size_t, std::uint64_t> one[] = {
      {0, 0x5cb96f6ba2a4fcfcull},   {1, 0xbcdc695c3f61547full},   {2, 0x94089ffd0e6004b6ull},
      {3, 0x72b3c92e405a5662ull},   {4, 0x541172a076b2a05eull},   {5, 0x6bb21ef0a8e00255ull},
      {6, 0x05db1a6b0996ff21ull},   {7, 0x1a197e25fbe5737full},   {8, 0x0932f8e4986e31b2ull},
      {9, 0x4983dc21caa09814ull},   {12, 0x599b5e9efd0b1d17ull},  {15, 0xac1ff7e65cd22c00ull},
      {16, 0xa20238393a9e89baull},  {17, 0x59c5c21e0e786c0full},  {31, 0x6ebe50d3410d6f0dull},
      {32, 0x86c31f4f968733bbull},  {33, 0x0906075da84d5b0dull},  {63, 0xaa685b585878fb81ull},
      {64, 0xe98d139c52fda549ull},  {65, 0xc1efc5de6d031005ull},  {127, 0x25a20068e4b8505bull},
      {128, 0x4b7cd144e9639843ull}, {129, 0x5520cb5148ccbcaaull}, {199, 0x604907231bf0717bull},
  };
  for (const auto& [len, value] : one) EXPECT_EQ(h.hash({bytes(0, len)}), value) << len;

  struct Two {
    std::size_t a, b;
    std::uint64_t under_h, under_g;
  };
  const Two two[] = {
      {0, 0, 0x403e4b0d4f19f787ull, 0x0c72045dcf722965ull},
      {0, 5, 0x6cb64c8d93f04155ull, 0x0a89104024140256ull},
      {3, 0, 0x5fa5561b8649ac75ull, 0xb11d2dfaab2153ffull},
      {16, 32, 0xb25baf92db215a5aull, 0x291d569459338450ull},
      {7, 9, 0x9d3e3ef8d40c2f82ull, 0x1f0a70c0c474f0bfull},
      {1, 1, 0x34e2f01a786bc62aull, 0xb6cc6ef3fe5565c9ull},
      {13, 8, 0x222afe65df4c245bull, 0x68c87267f9e533f2ull},
      {8, 8, 0x402d1a6d78f330bcull, 0x259e3fd1e4a491bfull},
      {17, 128, 0xffd160eefa6fb424ull, 0xf3b3bce3efb0dca7ull},
      {5, 3, 0x9b9a0d9ff6485a89ull, 0x442694063f6b9de7ull},
      // reference: the hash starts on a word boundary ...
      {0, 2, 0x4799388da91d91c3ull, 0xabd173838d2a7be2ull},
      {0, 4, 0xb9ca6f70f54b7de0ull, 0x2618321e202a3960ull},
      {0, 6, 0x1b2d249c46160911ull, 0x76649db56fed80c7ull},
      {0, 12, 0xdf577c8302006014ull, 0x966042c41029c2f0ull},
      // ... or 2 or 4 bytes into a word, so it first fills that word
      {2, 2, 0x3004267469a0a7b9ull, 0x8f9cac8a73390d8dull},
      {2, 4, 0xb21d0b24b988fce8ull, 0x882c6a8ba6652579ull},
      {2, 12, 0xd3599f47a263959bull, 0xb72793e9034cecd4ull},
      {4, 2, 0x9d546d6953be3f7cull, 0x621b419f5d298d65ull},
      {4, 6, 0x0d7d9c48cd261b97ull, 0xdc0ec873de440284ull},
  };
  for (const Two& c : two) {
    EXPECT_EQ(h.hash(bytes(0, c.a), bytes(50, c.b)), c.under_h) << c.a << "," << c.b;
    EXPECT_EQ(g.hash(bytes(0, c.a), bytes(50, c.b)), c.under_g) << c.a << "," << c.b;
  }
  EXPECT_EQ(h.hash({bytes(0, 11), bytes(20, 16), bytes(40, 32)}), 0x5fc70adf06bafaa0ull);
  EXPECT_EQ(h.hash({bytes(0, 0), bytes(20, 1), bytes(40, 0)}), 0x726a4b8a27a36e22ull);
}

}  // namespace
}  // namespace kvharbor_core
