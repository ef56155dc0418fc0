// Byte order, the CRC engine, inode validation and resealing, cluster reads.
#include <gtest/gtest.h>

#include "fs/crc16.h"
#include "fs/inode.h"
#include "platform/fatal.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

TEST(byte_order, reads_most_significant_byte_first) {
  const std::uint8_t b64[] = {0, 0, 0, 1, 0, 0, 0, 2};
  const std::uint8_t b32[] = {0, 0, 0x03, 0xE8};
  const std::uint8_t b16[] = {0x01, 0x02};
  EXPECT_EQ(be64(b64), 4294967298u);
  EXPECT_EQ(be32(b32), 1000u);
  EXPECT_EQ(be16(b16), 258u);
  std::uint8_t out[8];
  store_be64(out, 0x0102030405060708);
  EXPECT_EQ(be64(out), 0x0102030405060708u);
  EXPECT_EQ(out[0], 1);
  store_be16(out, 0xABCD);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xCD);
}
