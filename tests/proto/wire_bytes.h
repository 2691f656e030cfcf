// Byte strings as the protocol tests write them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kvharbor::rpc::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A negative int32 is sign-extended to 64 bits: -1 is ten varint bytes.
inline const Bytes kMinusOne = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};

}  // namespace kvharbor::rpc::testing
