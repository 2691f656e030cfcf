// DomainAddress: the 26-byte UD address of a transfer engine, which is also
// its session identifier. The byte layout crosses processes:
//
//   offset 0   16 bytes  GID of the owner's port, verbs byte order
//   offset 16  u16 LE    LID of that port (0 on Ethernet links)
//   offset 18  u32 LE    number of the owner's UD queue pair
//   offset 22  u32 LE    queue key of that queue pair (always kQueueKey)
//
// Copies share one immutable buffer, which carries the bytes' hash too (an
// address is looked up in several tables at every batch); two addresses
// are equal, and hash alike, when their 26 bytes are equal.
//
// Thread-safety: immutable after construction; the shared buffer may be
// read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kvharbor_transfer {

// The queue key of every runtime's UD queue pair ("KVHB"). The top bit is
// clear, so a send that names it is never taken for a controlled key.
inline constexpr std::uint32_t kQueueKey = 0x4B564842;

using Gid = std::array<std::uint8_t, 16>;

// "[0, 0, ..., 10]": the bytes in decimal, as debug forms show a GID.
std::string gid_debug(const Gid& gid);

class DomainAddress {
 public:
  static constexpr std::size_t kSize = 26;
  using Bytes = std::array<std::uint8_t, kSize>;

  // A copy of `bytes` when there are exactly 26 of them, else nullopt.
  static std::optional<DomainAddress> from_bytes(std::span<const std::uint8_t> bytes);
  static DomainAddress from_array(const Bytes& bytes);
  static DomainAddress from_parts(const Gid& gid, std::uint16_t lid, std::uint32_t qp_num,
                                  std::uint32_t qkey);

  const Bytes& bytes() const { return shared_->bytes; }
  Bytes to_bytes() const { return shared_->bytes; }
  // The hash of the 26 bytes, as std::hash gives it.
  std::size_t hash() const { return shared_->hash; }

  Gid gid() const;
  std::uint16_t lid() const;
  std::uint32_t qp_num() const;
  std::uint32_t qkey() const;

  // "DomainAddress(lid=0, qp_num=167, qkey=1263945794)".
  std::string display() const;
  // "DomainAddress { gid: [...], lid: 0, qp_num: 167, qkey: 1263945794 }".
  std::string debug() const;

  friend bool operator==(const DomainAddress& a, const DomainAddress& b) {
    return a.shared_ == b.shared_ || a.shared_->bytes == b.shared_->bytes;
  }

 private:
  struct Shared {
    Bytes bytes;
    std::size_t hash;
  };
  explicit DomainAddress(const Bytes& bytes);

  std::shared_ptr<const Shared> shared_;  // never null
};

}  // namespace kvharbor_transfer

template <>
struct std::hash<kvharbor_transfer::DomainAddress> {
  std::size_t operator()(const kvharbor_transfer::DomainAddress& address) const noexcept;
};
