// Keyed hashing (SipHash-1-3) for tables whose keys come from outside: the
// caller chooses block hashes, so every table and sketch row draws its own
// random key and nobody can aim collisions at it.
//
// Thread-safety: a Hasher is immutable after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kvharbor_core {

class Hasher {
 public:
  // A hasher keyed from the system's random source.
  static Hasher random();
  Hasher(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

  // Hashes the pieces as one message, each preceded by its length so that
  // ("ab", "c") and ("a", "bc") differ.
  std::uint64_t hash(std::initializer_list<std::string_view> pieces) const;
  std::uint64_t hash(std::string_view a, std::string_view b) const { return hash({a, b}); }

 private:
  std::uint64_t k0_, k1_;
};

}  // namespace kvharbor_core
