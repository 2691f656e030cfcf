/*
 * Packs a GID, LID, queue pair number and queue key into one 26-byte array and reads them back at
 * fixed offsets. Every factory ends in the private constructor, which hashes the bytes once into
 * an immutable shared block that copies and table lookups reuse. The field accessors decode from
 * those bytes at each call, so no field is stored twice.
 */
#include "transfer/domain_address.h"

#include <string_view>

#include <fmt/format.h>

namespace kvharbor_transfer {

namespace {

template <typename T>
T read_le(const DomainAddress::Bytes& bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Bytes 0x39, 0x05 give 0x39 | 0x05 << 8 = 1337. The inner cast widens the byte to T first, so
    // for a 32-bit T the shift by 24 stays unsigned.
    value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
  }
  return value;
}

template <typename T>
void write_le(DomainAddress::Bytes& bytes, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace

std::string gid_debug(const Gid& gid) { return fmt::format("[{}]", fmt::join(gid, ", ")); }

std::optional<DomainAddress> DomainAddress::from_bytes(std::span<const std::uint8_t> bytes) {
  // The copy below fills a fixed array: a longer input would write past its end, a shorter one
  // leave bytes unset.
  if (bytes.size() != kSize) return std::nullopt;
  Bytes copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return from_array(copy);
}

DomainAddress::DomainAddress(const Bytes& bytes)
    : shared_(std::make_shared<const Shared>(
          Shared{bytes, std::hash<std::string_view>{}(std::string_view(
                            reinterpret_cast<const char*>(bytes.data()), bytes.size()))})) {}

DomainAddress DomainAddress::from_array(const Bytes& bytes) { return DomainAddress(bytes); }

DomainAddress DomainAddress::from_parts(const Gid& gid, std::uint16_t lid, std::uint32_t qp_num,
                                        std::uint32_t qkey) {
  Bytes bytes{};
  std::copy(gid.begin(), gid.end(), bytes.begin());
  // T is deduced from the argument, so the parameter types set the widths: 2 bytes at 16, 4 at 18
  // and 4 at 22 end exactly at kSize.
  write_le(bytes, 16, lid);
  write_le(bytes, 18, qp_num);
  write_le(bytes, 22, qkey);
  return from_array(bytes);
}

Gid DomainAddress::gid() const {
  Gid gid;
  std::copy_n(bytes().begin(), gid.size(), gid.begin());
  return gid;
}
std::uint16_t DomainAddress::lid() const { return read_le<std::uint16_t>(bytes(), 16); }
std::uint32_t DomainAddress::qp_num() const { return read_le<std::uint32_t>(bytes(), 18); }
std::uint32_t DomainAddress::qkey() const { return read_le<std::uint32_t>(bytes(), 22); }

std::string DomainAddress::display() const {
  return fmt::format("DomainAddress(lid={}, qp_num={}, qkey={})", lid(), qp_num(), qkey());
}

std::string DomainAddress::debug() const {
  return fmt::format("DomainAddress {{ gid: {}, lid: {}, qp_num: {}, qkey: {} }}", gid_debug(gid()),
                     lid(), qp_num(), qkey());
}

}  // namespace kvharbor_transfer

std::size_t std::hash<kvharbor_transfer::DomainAddress>::operator()(
    const kvharbor_transfer::DomainAddress& address) const noexcept {
  return address.hash();
}
