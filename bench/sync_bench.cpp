// How fast a differential sync reads marked regions back from the disk and
// puts them into the ring, over the marked span given as the argument (MiB)
// of a 1 TiB disk.  BM_SyncWalk: the walker alone (sync map already marked:
// walk, region quiesce, 1 MiB reads, copy into a 256 MiB ring that a consumer
// thread frees as the daemon would, end of disk).  BM_SyncWhole: the whole
// road from the sync start request (the merge of all 16 chunks of every map
// included).  The disk is sparse, so the reads cost the host's transfer of
// zeros.
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_disk.h"
#include "filter/dbdrl/drl_switch.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/sync/sync.h"

namespace {

using zubench::BenchDisk;

constexpr uint64_t kRingBytes = 256ull << 20;

bool synced(BenchDisk &d)
{
   if (zu_li_state_get(d.svd) != LI_STATE_ACTIVE) {
      return false;
   }
   pthread_mutex_lock(&d.svd->svd_io_mutex);
   const bool idle = zu_nolock_queue_cnt(&d.svd->taskq) == 0 && d.svd->is_quiesce_timer_set == 0;
   pthread_mutex_unlock(&d.svd->svd_io_mutex);
   return idle;
}

void set_state(BenchDisk &d, uint32_t state, uint32_t pause_type, uint32_t sync_type)
{
   pthread_mutex_lock(&d.svd->li_state_mutex);
   zu_li_set_state(d.svd, state, pause_type, sync_type);
   pthread_mutex_unlock(&d.svd->li_state_mutex);
}

void BM_SyncWalk(benchmark::State &state)
{
   const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
   BenchDisk d;
   d.ring(kRingBytes);
   for (auto _ : state) {
      state.PauseTiming();
      zu_svd_update_sync_map(d.id, 0, bytes, 0);
      set_state(d, LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL);
      pthread_mutex_lock(&d.svd->li_state_mutex);
      d.svd->is_sync_in_progress = 1;
      d.svd->svd_pending_sync_bytes = bytes;
      d.svd->svd_last_pending_sync_bytes = bytes;
      pthread_mutex_unlock(&d.svd->li_state_mutex);
      state.ResumeTiming();
      zu_sync_start(d.id);
      while (!synced(d)) {
         std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_SyncWalk)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncWhole(benchmark::State &state)
{
   const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
   BenchDisk d;
   d.ring(kRingBytes);
   for (auto _ : state) {
      state.PauseTiming();
      d.mark(bytes);
      set_state(d, LI_STATE_PAUSED, PAUSE_DAEMON, SYNCTYPE_NONE);
      state.ResumeTiming();
      zu_li_change_state_async(d.id, LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL, ZU_LI_REASON_DAEMON);
      while (!synced(d)) {
         std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_SyncWhole)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
