// The bytes of the guest's writes depend on the seed and the disk offset
// alone: however a range is cut up, each piece carries the bytes the whole
// range has there, and byte X is byte X % 8 (least significant first) of the
// word drawn for X / 8.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/vmx/pattern.h"

namespace {

// Byte X by the definition, one at a time.
uint8_t byte_at(uint64_t seed, uint64_t x)
{
   const uint64_t word = vmx::mix64(vmx::mix64(seed) ^ ((x >> 3) * 0xd6e8feb86659fd93ull));
   return static_cast<uint8_t>(word >> (8 * (x & 7)));
}

TEST(Pattern, EveryPieceCarriesTheBytesOfItsOffsets)
{
   constexpr uint64_t kSeed = 0x5eed;
   const struct {
      uint64_t offset;
      size_t len;
   } pieces[] = {
      {0, 0}, {0, 1}, {0, 8}, {0, 4096}, {3, 5}, {3, 6}, {7, 1}, {7, 9},
      {13, 100}, {8, 7}, {4093, 4099}, {1ull << 40, 17}, {(1ull << 40) + 5, 3},
   };
   for (const auto &p : pieces) {
      SCOPED_TRACE(testing::Message() << "offset " << p.offset << ", length " << p.len);
      std::vector<uint8_t> got(p.len + 2, 0xa5);
      vmx::pattern_fill(kSeed, p.offset, got.data() + 1, p.len);
      EXPECT_EQ(got.front(), 0xa5);  // nothing written before the piece ...
      EXPECT_EQ(got.back(), 0xa5);   // ... or after it
      for (size_t i = 0; i < p.len; i++) {
         ASSERT_EQ(got[i + 1], byte_at(kSeed, p.offset + i)) << "byte " << i;
      }
   }
}

} // namespace
