// Bit ranges of a map chunk: 64-bit little-endian words, least significant
// bit first.
#ifndef ZU_FILTER_DBDRL_DRL_BITS_H
#define ZU_FILTER_DBDRL_DRL_BITS_H

#include <endian.h>

#include <cstdint>
#include <cstring>

#define ZU_DRL_NO_BIT UINT64_MAX

inline uint64_t zu_drl_word(const uint8_t *map, uint64_t w)
{
   uint64_t v;
   memcpy(&v, map + static_cast<size_t>(w * 8), sizeof v);
   return le64toh(v);
}

inline void zu_drl_word_set(uint8_t *map, uint64_t w, uint64_t v)
{
   v = htole64(v);
   memcpy(map + static_cast<size_t>(w * 8), &v, sizeof v);
}

// Bits of word w that lie in [first, last].
inline uint64_t zu_drl_word_mask(uint64_t w, uint64_t first, uint64_t last)
{
   uint64_t mask = ~0ull;
   if (w == first / 64) {
      mask &= ~0ull << (first % 64);
   }
   if (w == last / 64) {
      mask &= ~0ull >> (63 - last % 64);
   }
   return mask;
}

// The first clear bit in [first, last], or ZU_DRL_NO_BIT.
inline uint64_t zu_drl_first_clear_bit(const uint8_t *map, uint64_t first, uint64_t last)
{
   for (uint64_t w = first / 64; w <= last / 64; w++) {
      const uint64_t clear = ~zu_drl_word(map, w) & zu_drl_word_mask(w, first, last);
      if (clear != 0) {
         return w * 64 + static_cast<uint64_t>(__builtin_ctzll(clear));
      }
   }
   return ZU_DRL_NO_BIT;
}

// Set bits [first, last].
inline void zu_drl_set_bits(uint8_t *map, uint64_t first, uint64_t last)
{
   for (uint64_t w = first / 64; w <= last / 64; w++) {
      zu_drl_word_set(map, w, zu_drl_word(map, w) | zu_drl_word_mask(w, first, last));
   }
}

// Clear bits [first, last].
inline void zu_drl_clear_bits(uint8_t *map, uint64_t first, uint64_t last)
{
   for (uint64_t w = first / 64; w <= last / 64; w++) {
      zu_drl_word_set(map, w, zu_drl_word(map, w) & ~zu_drl_word_mask(w, first, last));
   }
}

#endif
