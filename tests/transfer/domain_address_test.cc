/*
 * Pins the 26-byte form of DomainAddress and what is built on it: parsing accepts exactly that
 * length, the accessors read back what from_parts laid out, and the text forms, equality and hash
 * follow the same fields. The tests are independent of each other and need no adapter.
 */
#include "transfer/domain_address.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace kvharbor_transfer {
namespace {

const Gid kGid = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 10};

TEST(DomainAddressTest, FromBytesNeedsExactly26) {
  EXPECT_FALSE(DomainAddress::from_bytes(std::vector<std::uint8_t>(25)));
  EXPECT_FALSE(DomainAddress::from_bytes(std::vector<std::uint8_t>(27)));
  EXPECT_FALSE(DomainAddress::from_bytes({}));
  std::vector<std::uint8_t> bytes(26);
  // Gives 1, 8, 15 and so on up to 176, all distinct and below 256, so a byte lost or swapped on
  // the round trip shows up.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto address = DomainAddress::from_bytes(bytes);
  ASSERT_TRUE(address);
  const auto round = address->to_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(round.begin(), round.end()), bytes);
}

TEST(DomainAddressTest, FieldsAreLittleEndianAtTheirOffsets) {
  const DomainAddress a = DomainAddress::from_parts(kGid, 0x0102, 167, 0x11223344);
  const auto& b = a.bytes();
  EXPECT_TRUE(std::equal(kGid.begin(), kGid.end(), b.begin()));
  // Low byte first: 0x0102 is stored as 02 01. The layout is gid in 0-15, lid in 16-17, qp_num in
  // 18-21 and qkey in 22-25, 26 bytes in all.
  EXPECT_EQ(b[16], 0x02);
  EXPECT_EQ(b[17], 0x01);
  EXPECT_EQ(b[18], 167);
  EXPECT_EQ(b[19], 0);
  EXPECT_EQ(b[22], 0x44);
  EXPECT_EQ(b[25], 0x11);
  EXPECT_EQ(a.gid(), kGid);
  EXPECT_EQ(a.lid(), 0x0102);
  EXPECT_EQ(a.qp_num(), 167u);
  EXPECT_EQ(a.qkey(), 0x11223344u);
}

TEST(DomainAddressTest, DisplayAndDebugForms) {
  const DomainAddress a = DomainAddress::from_parts(kGid, 0, 167, kQueueKey);
  EXPECT_EQ(a.display(), "DomainAddress(lid=0, qp_num=167, qkey=1263945794)");
  EXPECT_EQ(a.debug(),
            "DomainAddress { gid: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 192, 0, 2, 10], lid: 0, "
            "qp_num: 167, qkey: 1263945794 }");
}

TEST(DomainAddressTest, EqualityAndHashFollowTheBytes) {
  const DomainAddress a = DomainAddress::from_parts(kGid, 0, 167, kQueueKey);
  const DomainAddress same = *DomainAddress::from_bytes(a.to_bytes());
  // Differs from a in qp_num alone, so the set below keeps two of its three entries.
  const DomainAddress other = DomainAddress::from_parts(kGid, 0, 168, kQueueKey);
  EXPECT_EQ(a, same);
  EXPECT_NE(a, other);
  std::unordered_set<DomainAddress> set{a, same, other};
  EXPECT_EQ(set.size(), 2u);
  const DomainAddress copy = a;  // shares the buffer
  EXPECT_EQ(&copy.bytes(), &a.bytes());
}

}  // namespace
}  // namespace kvharbor_transfer
