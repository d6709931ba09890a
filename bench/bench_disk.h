// A disk for the benchmarks: a 1 TiB sparse disk of the framework stand-in
// with five sidecars, the per-disk records, both work groups and a loaded
// in-core DRL, in a temporary root, with the filter's start_io on its guest
// I/O.  The LI is PAUSED (writes are tracked, not sent) until a benchmark
// changes it; `ring()` gives it a segment and a consumer thread that frees
// what the filter puts there, as the daemon would.
#ifndef ZU_BENCH_BENCH_DISK_H
#define ZU_BENCH_BENCH_DISK_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/infra/root.h"
#include "common/shmem/ring.h"
#include "common/shmem/segment.h"
#include "common/shmem/shm_ref.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_table.h"
#include "filter/disk_records.h"
#include "filter/flow/io_tap.h"
#include "filter/flow/li_state.h"
#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace zubench {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kRegion = 1ull << 16;

inline const VMIOF_DiskOps filter_ops = [] {
   VMIOF_DiskOps o = {};
   o.startIO = zu_disk_start_io;
   return o;
}();
inline const VMIOF_DiskFilterClass filter_class = {"bench", "bench", "1", "replication", &filter_ops};

struct BenchDisk {
   BenchDisk()
   {
      char tmpl[] = "/tmp/zubXXXXXX";
      dir = mkdtemp(tmpl);
      std::filesystem::create_directories(dir + "/etc");
      std::filesystem::create_directories(dir + "/tmp");
      zu_root_set(dir.c_str());
      vmiofHostDiskNew((dir + "/disk.vmdk").c_str(), capacity, nullptr, &disk);
      VMIOF_HeapCreate(64u << 20, &heap);
      id = alloc<zu_instance_id_t>();
      svd = alloc<ZU_SVD_CONTEXT>();
      cg = alloc<ZU_CG_CONTEXT>();
      id->disk_handle = disk;
      id->heap = heap;
      id->p_svd_ctxt = svd;
      id->p_cg_ctxt = cg;
      for (pthread_mutex_t *m : {&id->noop_mutex, &id->stun_mutex, &id->sync_timer_mutex}) {
         pthread_mutex_init(m, nullptr);
      }
      zu_init_svd_context(id);
      zu_init_cg_context(cg, heap);
      pthread_mutex_init(&svd->li_state_mutex, nullptr);
      pthread_mutex_init(&svd->conn_mutex, nullptr);
      svd->li_state = LI_STATE_PAUSED;
      svd->daemon_sockfd = -1;
      svd->capacity = capacity;
      svd->p_cg_ctxt = cg;
      VMIOF_WorkGroupAlloc(1, &id->drl_wg);
      VMIOF_WorkGroupAlloc(1, &id->handshake_wg);
      auto *table = static_cast<ZU_DRL_TABLE *>(VMIOF_HeapAllocateAligned(heap, sizeof(ZU_DRL_TABLE), 4096));
      for (int i = 0; i < ZU_N_SIDECARS; i++) {
         VMIOF_DiskSidecarCreate(disk, static_cast<VMIOF_SidecarKey>(i + 1), MY_SIDECAR_SIZE(capacity),
                                 &id->sidecar_hdl[i]);
         zu_dbdrl_init_drl_table(table, id->sidecar_hdl[i]);
      }
      VMIOF_HeapFree(heap, table);
      zu_dbdrl_read_drl_table(heap, id->sidecar_hdl[0], &id->p_drltbl);
      zu_config_and_load_dbdrl(heap, svd, id->p_drltbl, id->sidecar_hdl);
      VMIOF_DiskFilterPrivateDataSet(disk, reinterpret_cast<uintptr_t>(id));
      vmiofHostDiskSetFilter(disk, &filter_class);
   }

   ~BenchDisk()
   {
      VMIOF_WorkGroupFree(id->handshake_wg);
      VMIOF_WorkGroupWait(id->drl_wg);
      for (VMIOF_SidecarHandle &h : id->sidecar_hdl) {
         VMIOF_DiskSidecarClose(h);  // before the disk, which would close them itself
         h = nullptr;
      }
      vmiofHostDiskFree(disk);
      VMIOF_WorkGroupFree(id->drl_wg);
      if (consumer.joinable()) {
         stop.store(true);
         consumer.join();
         zu_unref_shared_mem();
         zu_mark_shared_mem_for_del_by_key(key, 0);
         close(svd->daemon_sockfd);
         close(daemon_fd);
      }
      zu_dbdrl_destroy(heap, zu_svd_drl(svd));
      VMIOF_HeapFree(heap, id->p_drltbl);
      zu_free_svd_sub_context(id);
      zu_free_cg_sub_context(cg, heap);
      VMIOF_HeapFree(heap, cg);
      VMIOF_HeapFree(heap, svd);
      VMIOF_HeapFree(heap, id);
      VMIOF_HeapDestroy(heap);
      zu_root_set(nullptr);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
   }

   template <typename T>
   T *alloc()
   {
      void *p = VMIOF_HeapAllocate(heap, sizeof(T));
      memset(p, 0, sizeof(T));
      return static_cast<T *>(p);
   }

   // The regions of the first `bytes` of the disk marked, as after earlier
   // writes.
   void mark(uint64_t bytes) { zu_set_dbdrl_incore_bits(zu_svd_drl(svd), 0, bytes); }

   void set_state(uint32_t state)
   {
      pthread_mutex_lock(&svd->li_state_mutex);
      zu_li_set_state(svd, state, PAUSE_NONE, SYNCTYPE_NONE);
      pthread_mutex_unlock(&svd->li_state_mutex);
   }
   void set_noop(bool noop)
   {
      std::atomic_ref<uint32_t>(id->li_mode).store(noop ? LI_NOOP : LI_HEALTHY, std::memory_order_relaxed);
   }

   // A segment of the given size for the process (its pages touched once, as
   // a ring in use has them), a daemon socket, and a consumer that frees every
   // ready record (its data first) in walk order, as the daemon does once the
   // gateway has acknowledged them, and reads the notifications.
   zu_shm_meta_t *ring(uint64_t size)
   {
      zu_min_shm_sz = size;
      key = zu_get_shared_mem_key("/tmp/");
      uint64_t got = 0;
      zu_ref_shared_mem(key, &got, 0);
      zu_shm_meta_t *meta = zu_shm.load();
      memset(zu_shm_addr(meta, meta->dataq.start), 0, static_cast<size_t>(meta->dataq.end - meta->dataq.start));
      int fds[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
      fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
      fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
      svd->daemon_sockfd = fds[0];
      daemon_fd = fds[1];
      consumer = std::thread([this, meta] {
         char msgs[4096];
         while (!stop.load(std::memory_order_relaxed)) {
            // In batches, so that the consumer does not spin beside the
            // producer it is measured against.
            zu_iomsg_t *r;
            while ((r = zu_hdr_queue_get_first(meta)) != nullptr && zu_iomsg_is_ready(r)) {
               zu_dequeue_io(meta, r);
            }
            while (read(daemon_fd, msgs, sizeof msgs) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
         }
      });
      return meta;
   }

   static constexpr uint64_t capacity = 1024 * kGiB;
   std::string dir;
   VMIOF_DiskHandle disk = nullptr;
   VMIOF_HeapHandle heap = nullptr;
   zu_instance_id_t *id = nullptr;
   ZU_SVD_CONTEXT *svd = nullptr;
   ZU_CG_CONTEXT *cg = nullptr;
   key_t key = -1;
   int daemon_fd = -1;
   std::thread consumer;
   std::atomic<bool> stop{false};
};

} // namespace zubench

#endif
