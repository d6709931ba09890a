/*
 * Keeps the filter process's one segment. References counted under zu_shm_attach_refcnt_mut create
 * the segment at the first zu_ref_shared_mem and detach it at the last zu_unref_shared_mem.
 * Producers reach it through pins; the last unreference clears zu_shm and then waits for every pin
 * to drop, so an unmap never lands under a copy in progress.
 */
#include "common/shmem/shm_ref.h"

#include <chrono>
#include <thread>

#include "common/debug.h"
#include "common/shmem/segment.h"

std::mutex zu_shm_attach_refcnt_mut;
std::atomic<zu_shm_meta_t *> zu_shm{nullptr};
key_t zu_shm_key;
int zu_shm_attach_refcnt;

namespace {

// Pins held by producers.  Pin and the last unreference each write one of
// {pins, zu_shm} and then read the other, all sequentially consistent: either
// the pin sees zu_shm cleared, or the unreference sees the pin and waits.
std::atomic<int> g_pins{0};

void wait_for_pins()
{
   // Yields for the first 100 checks, then sleeps 100 microseconds between checks; returns only
   // once every pin has been dropped.
   for (int spins = 0; g_pins.load() != 0; spins++) {
      if (spins < 100) {
         std::this_thread::yield();
      } else {
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
   }
}

} // namespace

zu_shm_meta_t *zu_shm_pin(void)
{
   // The count rises before zu_shm is read. In the other order, the last unreference could clear
   // zu_shm and see no pins between the two steps, then unmap under this producer.
   g_pins.fetch_add(1);
   zu_shm_meta_t *meta = zu_shm.load();
   if (meta == nullptr) {
      g_pins.fetch_sub(1);
   }
   return meta;
}

void zu_shm_unpin(void)
{
   g_pins.fetch_sub(1);
}

int zu_ref_shared_mem(key_t key, uint64_t *size, uint64_t ram_mb)
{
   std::lock_guard<std::mutex> lock(zu_shm_attach_refcnt_mut);
   ZU_LOG_INFO("shm_attach_refcnt %d, new shm_key %d", zu_shm_attach_refcnt, key);
   if (zu_shm_attach_refcnt >= ZU_SHM_MAX_REFS) {
      ZU_LOG_ASSERT("zu_shm_attach_refcnt < 256");
      return -1;
   }
   if (zu_shm.load() == nullptr) {
      zu_shm_meta_t *meta = nullptr;
      if (zu_setup_shared_mem(1, key, &meta, nullptr, size, ram_mb, 0) != 0) {
         return -1;
      }
      zu_shm_key = key;
      zu_shm.store(meta);
      ZU_LOG_INFO("SHM attached, zu_shm_key %d", key);
   }
   if (key != zu_shm_key) {
      ZU_LOG_ERR("SHM key mismatch, current key %d, new key %d", zu_shm_key, key);
      return -1;
   }
   zu_shm_attach_refcnt++;
   return 0;
}

void zu_unref_shared_mem(void)
{
   std::lock_guard<std::mutex> lock(zu_shm_attach_refcnt_mut);
   ZU_LOG_INFO("shm_attach_refcnt %d, zu_shm_key %d", zu_shm_attach_refcnt, zu_shm_key);
   zu_shm_attach_refcnt--;
   if (zu_shm_attach_refcnt < 0) {
      ZU_LOG_ERR("protocol error, shm_attach_refcnt is less than 0");
      zu_shm_attach_refcnt = 0;
      return;
   }
   if (zu_shm_attach_refcnt > 0) {
      return;
   }
   // zu_shm is cleared before the wait, so any later pin sees null. The wait then covers only pins
   // taken before this exchange.
   zu_shm_meta_t *meta = zu_shm.exchange(nullptr);
   wait_for_pins();
   zu_detach_shared_mem(&meta);
   ZU_LOG_INFO("SHM detached, zu_shm_key %d", zu_shm_key);
   zu_shm_key = 0;
}
