// The checksum that names a run of bytes in the logs of the demo's programs:
// vmx's record gives it for every guest write and for every read the filter
// makes of a disk, zu-gateway's ack log for every IO it acknowledges, so that
// an acknowledgement is matched with the write or read whose bytes it carried
// and with no other.  Four independent lanes of 64-bit multiply and rotate
// over little words, so that it keeps up with the gateway's apply rate.
#ifndef ZU_HOST_DATA_SUM_H
#define ZU_HOST_DATA_SUM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zuhost {

namespace sum_detail {

constexpr uint64_t kP1 = 0x9e3779b185ebca87ull;
constexpr uint64_t kP2 = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t kP3 = 0x165667b19e3779f9ull;

inline uint64_t rotl(uint64_t x, int r)
{
   return (x << r) | (x >> (64 - r));
}

inline uint64_t round(uint64_t acc, uint64_t word)
{
   return rotl(acc + word * kP2, 31) * kP1;
}

inline uint64_t load(const uint8_t *p)
{
   uint64_t w;
   memcpy(&w, p, sizeof w);
   return w;
}

} // namespace sum_detail

// Running sum over pieces given in order; the result depends only on the
// bytes, not on how they were cut.
class DataSum {
public:
   void add(const void *data, size_t len)
   {
      const auto *p = static_cast<const uint8_t *>(data);
      total_ += len;
      while (len > 0) {
         if (have_ == 0 && len >= sizeof block_) {
            const size_t whole = len - len % sizeof block_;
            blocks(p, whole);
            p += whole;
            len -= whole;
            continue;
         }
         const size_t take = len < sizeof block_ - have_ ? len : sizeof block_ - have_;
         memcpy(block_ + have_, p, take);
         have_ += take;
         p += take;
         len -= take;
         if (have_ == sizeof block_) {
            blocks(block_, sizeof block_);
            have_ = 0;
         }
      }
   }

   uint64_t value() const
   {
      using namespace sum_detail;
      uint64_t h = rotl(lane_[0], 1) + rotl(lane_[1], 7) + rotl(lane_[2], 12) + rotl(lane_[3], 18);
      h ^= total_ * kP3;
      size_t i = 0;
      for (; i + 8 <= have_; i += 8) {
         h = rotl(h ^ round(0, load(block_ + i)), 27) * kP1 + kP3;
      }
      for (; i < have_; i++) {
         h = rotl(h ^ (block_[i] * kP3), 11) * kP1;
      }
      h ^= h >> 33;
      h *= kP2;
      h ^= h >> 29;
      h *= kP3;
      return h ^ (h >> 32);
   }

private:
   void blocks(const uint8_t *p, size_t len)
   {
      for (size_t off = 0; off < len; off += sizeof block_) {
         for (int l = 0; l < 4; l++) {
            lane_[l] = sum_detail::round(lane_[l], sum_detail::load(p + off + 8 * l));
         }
      }
   }

   uint64_t lane_[4] = {sum_detail::kP1 + sum_detail::kP2, sum_detail::kP2, 0,
                        0 - sum_detail::kP1};
   uint64_t total_ = 0;
   uint8_t block_[32] = {};
   size_t have_ = 0;
};

inline uint64_t data_sum(const void *data, size_t len)
{
   DataSum s;
   s.add(data, len);
   return s.value();
}

} // namespace zuhost

#endif
