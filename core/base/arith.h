// Unsigned size arithmetic that saturates instead of wrapping, and rounding
// up to a multiple: for byte counts that feed logs, metrics and layouts.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <limits>

namespace kvharbor_core {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

// `value` raised to a multiple of `multiple`. REQUIRES: multiple > 0 and the
// result fits 64 bits.
constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace kvharbor_core
