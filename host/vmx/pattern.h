// The bytes vmx's guest writes carry: a function of a seed and of the disk
// offset alone, so that anyone (a test, a replica check) can rebuild what a
// write put at any byte, however the write was cut up.
#ifndef VMX_PATTERN_H
#define VMX_PATTERN_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vmx {

// The splitmix64 finaliser: a fast, well-spread 64-bit mix.
inline uint64_t mix64(uint64_t x)
{
   x += 0x9e3779b97f4a7c15ull;
   x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
   x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
   return x ^ (x >> 31);
}

// Fills buf with the bytes that seed puts at disk offsets offset ...
// offset+len-1: byte X is byte X % 8 (least significant first) of a word
// drawn from the seed and X / 8.
inline void pattern_fill(uint64_t seed, uint64_t offset, uint8_t *buf, size_t len)
{
   const uint64_t key = mix64(seed);
   size_t i = 0;
   while (i < len) {
      const uint64_t pos = offset + i;
      const uint64_t word = mix64(key ^ ((pos >> 3) * 0xd6e8feb86659fd93ull));
      if constexpr (std::endian::native == std::endian::little) {
         // A whole word at once: its bytes in memory are already in order.
         if ((pos & 7) == 0 && len - i >= sizeof word) {
            memcpy(buf + i, &word, sizeof word);
            i += sizeof word;
            continue;
         }
      }
      for (unsigned b = static_cast<unsigned>(pos & 7); b < 8 && i < len; b++, i++) {
         buf[i] = static_cast<uint8_t>(word >> (8 * b));
      }
   }
}

// The seed of write number n of a workload seeded with seed.
inline uint64_t workload_write_seed(uint64_t seed, uint64_t n)
{
   return mix64(seed ^ mix64(n + 1));
}

} // namespace vmx

#endif
