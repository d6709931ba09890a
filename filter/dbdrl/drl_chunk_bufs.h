// Chunk buffers borrowed for the length of one map operation and given back
// on every way out.
#ifndef ZU_FILTER_DBDRL_DRL_CHUNK_BUFS_H
#define ZU_FILTER_DBDRL_DRL_CHUNK_BUFS_H

#include <cstdint>

#include "filter/dbdrl/drl.h"

class ZuChunkBufs {
public:
   static constexpr int kMax = 3;

   explicit ZuChunkBufs(zu_instance_id_t *p_id) : p_id_(p_id) {}
   ~ZuChunkBufs()
   {
      for (int i = 0; i < n_; i++) {
         zu_dbdrl_put_chunk_buf(p_id_, &buf_[i], slot_[i]);
      }
   }
   ZuChunkBufs(const ZuChunkBufs &) = delete;
   ZuChunkBufs &operator=(const ZuChunkBufs &) = delete;

   // Borrow until count (at most kMax) are held: 0, or the failure (those
   // borrowed stay held until destruction).
   int borrow(int count)
   {
      while (n_ < count && n_ < kMax) {
         const int r = zu_dbdrl_get_chunk_buf(p_id_, &buf_[n_], &slot_[n_]);
         if (r != 0) {
            return r;
         }
         n_++;
      }
      return 0;
   }

   uint8_t *operator[](int i) const { return static_cast<uint8_t *>(buf_[i]); }

private:
   zu_instance_id_t *p_id_;
   void *buf_[kMax] = {};
   uint32_t slot_[kMax] = {};
   int n_ = 0;
};

#endif
