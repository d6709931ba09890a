// The write tap's dirty-region cost: the update of a write whose regions are
// already on the sidecar (fast path), and a guest write through the stand-in
// whose regions are marked (baseline) or not yet marked (slow path: flush job,
// sidecar page write, continuation).
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/infra/root.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_table.h"
#include "filter/disk_records.h"
#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kRegion = 1ull << 16;

VMIOF_Status tap(VMIOF_DiskHandle disk, VMIOF_DiskIO *io);

VMIOF_Status io_done(VMIOF_DiskHandle, VMIOF_DiskIO *, void *data, VMIOF_Status status)
{
   auto *ioc = static_cast<zu_io_ctx_t *>(data);
   zu_free_io_context(ioc->p_id->heap, ioc);
   return status;
}

const VMIOF_DiskOps ops = [] {
   VMIOF_DiskOps o = {};
   o.startIO = tap;
   return o;
}();
const VMIOF_DiskFilterClass cls = {"bench", "bench", "1", "replication", &ops};

// A 1 TiB sparse disk with five sidecars, the per-disk records and a loaded
// in-core DRL, in a temporary root.
struct BenchDisk {
   BenchDisk()
   {
      char tmpl[] = "/tmp/zubXXXXXX";
      dir = mkdtemp(tmpl);
      std::filesystem::create_directories(dir + "/etc");
      zu_root_set(dir.c_str());
      vmiofHostDiskNew((dir + "/disk.flat").c_str(), capacity, nullptr, &disk);
      VMIOF_HeapCreate(64u << 20, &heap);
      id = alloc<zu_instance_id_t>();
      svd = alloc<ZU_SVD_CONTEXT>();
      cg = alloc<ZU_CG_CONTEXT>();
      id->disk_handle = disk;
      id->heap = heap;
      id->p_svd_ctxt = svd;
      id->p_cg_ctxt = cg;
      zu_init_svd_context(id);
      zu_init_cg_context(cg, heap);
      svd->capacity = capacity;
      svd->p_cg_ctxt = cg;
      VMIOF_WorkGroupAlloc(1, &id->drl_wg);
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
      vmiofHostDiskSetFilter(disk, &cls);
   }

   ~BenchDisk()
   {
      vmiofHostDiskFree(disk);
      VMIOF_WorkGroupFree(id->drl_wg);
      zu_dbdrl_destroy(heap, zu_svd_drl(svd));
      VMIOF_HeapFree(heap, id->p_drltbl);
      for (VMIOF_SidecarHandle h : id->sidecar_hdl) {
         VMIOF_DiskSidecarClose(h);
      }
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

   static constexpr uint64_t capacity = 1024 * kGiB;
   std::string dir;
   VMIOF_DiskHandle disk = nullptr;
   VMIOF_HeapHandle heap = nullptr;
   zu_instance_id_t *id = nullptr;
   ZU_SVD_CONTEXT *svd = nullptr;
   ZU_CG_CONTEXT *cg = nullptr;
};

VMIOF_Status tap(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   auto *p_id = reinterpret_cast<zu_instance_id_t *>(VMIOF_DiskFilterPrivateDataGet(disk));
   zu_io_ctx_t *ioc = zu_create_io_context(p_id->heap);
   ioc->p_io = io;
   ioc->p_id = p_id;
   ioc->p_svd = p_id->p_svd_ctxt;
   ioc->start_sector = io->offset / 512;
   ioc->io_len = io->elems[0].length;
   VMIOF_DiskIOCompletionCallbackSet(disk, io, io_done, ioc);
   const int r = zu_update_persistent_drl(ioc);
   if (r != 0 && r != 4) {
      zu_free_io_context(p_id->heap, ioc);
   }
   return r;
}

// The update alone, for a write whose regions are set: one chunk lock, a bit
// scan and the reference count, no I/O.
void BM_DrlUpdateMarked(benchmark::State &state)
{
   BenchDisk d;
   zu_drl_t *drl = zu_svd_drl(d.svd);
   const uint64_t len = static_cast<uint64_t>(state.range(0));
   zu_set_dbdrl_incore_bits(drl, 0, 64 * kGiB);
   zu_io_ctx_t *ioc = zu_create_io_context(d.heap);
   ioc->p_id = d.id;
   ioc->p_svd = d.svd;
   uint64_t off = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(zu_dbdrl_update(drl, off, len, ioc));
      off = (off + 7 * kRegion) % (32 * kGiB);
   }
   zu_free_io_context(d.heap, ioc);
}
BENCHMARK(BM_DrlUpdateMarked)->Arg(4096)->Arg(1 << 20);

// The update of a write into an unmarked region and its flush job, up to the
// moment the job passes the write on: queueing, bit setting, one 4 KiB page
// written to the sidecar.  (The write has no host I/O here, so passing it on
// does nothing.)
void BM_DrlUpdateFirstToRegion(benchmark::State &state)
{
   BenchDisk d;
   zu_drl_t *drl = zu_svd_drl(d.svd);
   zu_io_ctx_t *ioc = zu_create_io_context(d.heap);
   ioc->p_id = d.id;
   ioc->p_svd = d.svd;
   uint64_t off = 0;
   for (auto _ : state) {
      if (zu_dbdrl_update(drl, off, 4096, ioc) == 4) {
         while (std::atomic_ref<uint64_t>(ioc->n_ref_cnt).load(std::memory_order_acquire) != 0) {
         }
      }
      off += 16 * kRegion;
      if (off >= BenchDisk::capacity) {
         state.SkipWithError("ran out of unmarked regions");
         break;
      }
   }
   VMIOF_WorkGroupWait(d.id->drl_wg);
   zu_free_io_context(d.heap, ioc);
}
BENCHMARK(BM_DrlUpdateFirstToRegion)->UseRealTime();

// A 4 KiB guest write through the stand-in into marked regions.
void BM_GuestWriteMarked(benchmark::State &state)
{
   BenchDisk d;
   zu_set_dbdrl_incore_bits(zu_svd_drl(d.svd), 0, 64 * kGiB);
   std::vector<char> buf(4096, 'x');
   uint64_t off = 0;
   for (auto _ : state) {
      vmiofHostGuestWrite(d.disk, buf.data(), buf.size(), off);
      off = (off + 16 * kRegion) % (64 * kGiB);
   }
}
BENCHMARK(BM_GuestWriteMarked)->UseRealTime();

// A 4 KiB guest write into a region not yet marked: held until its flush job
// has written the bitmap page to the sidecar.
void BM_GuestWriteFirstToRegion(benchmark::State &state)
{
   BenchDisk d;
   std::vector<char> buf(4096, 'x');
   uint64_t off = 0;
   for (auto _ : state) {
      vmiofHostGuestWrite(d.disk, buf.data(), buf.size(), off);
      off += 16 * kRegion;
      if (off >= BenchDisk::capacity) {
         state.SkipWithError("ran out of unmarked regions");
         break;
      }
   }
}
BENCHMARK(BM_GuestWriteFirstToRegion)->UseRealTime();

} // namespace
