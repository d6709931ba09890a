// A disk of the framework stand-in as the filter sees it after open for
// business: five real sidecar files sized and initialised as attach makes
// them (table written, maps zeroed), the per-disk records, the DRL and
// handshake work groups, the table copy and the loaded in-core DRL.  Guest
// writes take the filter's real road through the stand-in: the filter's
// start_io (zu_disk_start_io) and completion.  The update tests' hooks
// (`range`, `before_update`) switch to a tap of the fixture's own, which
// builds the write's context as the filter does but marks the hook's range.
//
// The host-side calls (disk, guest I/O, heap and fault queries) are made here
// only, in the few helpers below.
#ifndef ZU_TESTS_FILTER_DISK_FIXTURE_H
#define ZU_TESTS_FILTER_DISK_FIXTURE_H

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_table.h"
#include "filter/disk_records.h"
#include "filter/flow/io_complete.h"
#include "filter/flow/io_tap.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/li_send.h"
#include "filter/noop_mode.h"
#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace filtertest {

constexpr uint64_t kKiB = 1ull << 10;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kRegion = 64 * kKiB;        // one map bit
constexpr uint64_t kChunkDisk = 64 * kGiB;     // one map chunk
constexpr uint64_t kChunkBits = 1ull << 20;

inline std::string file_bytes(const std::string &path, uint64_t offset, uint64_t length)
{
   std::string out(static_cast<size_t>(length), '\0');
   const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return {};
   }
   const ssize_t n = pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
   close(fd);
   out.resize(n > 0 ? static_cast<size_t>(n) : 0);
   return out;
}

inline void put_file_bytes(const std::string &path, uint64_t offset, const std::string &bytes)
{
   const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
             static_cast<ssize_t>(bytes.size()));
   close(fd);
}

inline uint64_t file_size(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Bit b of a map area read back from a sidecar file.
inline bool map_bit(const std::string &map, uint64_t b)
{
   return (static_cast<unsigned char>(map[static_cast<size_t>(b / 8)]) >> (b % 8)) & 1;
}

// Indexes of the set bits of a map area.
inline std::vector<uint64_t> set_bits(const std::string &map)
{
   std::vector<uint64_t> out;
   for (uint64_t b = 0; b < map.size() * 8; b++) {
      if (map_bit(map, b)) {
         out.push_back(b);
      }
   }
   return out;
}

inline std::vector<uint64_t> bit_range(uint64_t first, uint64_t last)
{
   std::vector<uint64_t> out;
   for (uint64_t b = first; b <= last; b++) {
      out.push_back(b);
   }
   return out;
}

class TestDisk;

namespace detail {
inline TestDisk *current = nullptr;
VMIOF_Status start_io(VMIOF_DiskHandle disk, VMIOF_DiskIO *io);
inline const VMIOF_DiskOps ops = [] {
   VMIOF_DiskOps o = {};
   o.startIO = start_io;
   return o;
}();
inline const VMIOF_DiskFilterClass cls = {"test", "test", "1", "replication", &ops};
} // namespace detail

// One guest write issued without waiting.
struct GuestWrite {
   std::vector<uint8_t> data;
   std::atomic<int> done{0};
   std::atomic<VMIOF_Status> status{-1};
};

class TestDisk {
public:
   // Heap room for the records, the pool, the sync buffer and the maps of a
   // disk of a few TiB.
   static constexpr size_t kHeapBytes = 96 * kMiB;

   TestDisk(const std::string &dir, uint64_t capacity, bool load = true) : capacity_(capacity)
   {
      path_ = dir + "/disk.vmdk";
      EXPECT_EQ(vmiofHostDiskNew(path_.c_str(), capacity, nullptr, &disk), VMIOF_SUCCESS);
      EXPECT_EQ(VMIOF_HeapCreate(kHeapBytes, &heap), VMIOF_SUCCESS);
      id = alloc<zu_instance_id_t>();
      svd = alloc<ZU_SVD_CONTEXT>();
      cg = alloc<ZU_CG_CONTEXT>();
      id->disk_handle = disk;
      id->heap = heap;
      id->p_svd_ctxt = svd;
      id->p_cg_ctxt = cg;
      id->svd_ndx = 3;
      id->n_scars = ZU_N_SIDECARS;
      pthread_mutex_init(&id->noop_mutex, nullptr);
      pthread_mutex_init(&id->noop_mark_mutex, nullptr);
      pthread_mutex_init(&id->stun_mutex, nullptr);
      pthread_mutex_init(&id->sync_timer_mutex, nullptr);
      pthread_mutex_init(&id->sidecar_hdr_mutex, nullptr);
      id->stunLevel = 0;
      EXPECT_EQ(zu_init_svd_context(id), 0);
      EXPECT_EQ(zu_init_cg_context(cg, heap), 0);
      // What open sets after the records are built.
      pthread_mutex_init(&svd->li_state_mutex, nullptr);
      pthread_mutex_init(&svd->conn_mutex, nullptr);
      svd->li_state = LI_STATE_PAUSED;
      svd->daemon_sockfd = -1;
      svd->capacity = capacity;
      svd->p_cg_ctxt = cg;
      zu_string_to_uuid("6d4c0a1e-2b3f-4a5b-8c7d-9e0f1a2b3c4d", &cg->cg_uuid);
      zu_string_to_uuid("11111111-2222-4333-8444-555555555555", &svd->svd_id);
      EXPECT_EQ(VMIOF_WorkGroupAlloc(1, &id->drl_wg), VMIOF_SUCCESS);
      EXPECT_EQ(VMIOF_WorkGroupAlloc(1, &id->handshake_wg), VMIOF_SUCCESS);
      completed_base_ = zu_io_completed_cnt.load();
      create_sidecars();
      VMIOF_DiskFilterPrivateDataSet(disk, reinterpret_cast<uintptr_t>(id));
      detail::current = this;
      vmiofHostDiskSetFilter(disk, &detail::cls);
      if (load) {
         EXPECT_EQ(this->load(), 0);
      }
   }

   ~TestDisk()
   {
      // A sync read in flight ends first (as close waits for it).
      EXPECT_TRUE(zutest::eventually([this] {
         pthread_mutex_lock(&svd->li_state_mutex);
         const bool idle = svd->sync_io_in_progress == 0;
         pthread_mutex_unlock(&svd->li_state_mutex);
         return idle;
      })) << "sync read still in flight";
      // Nothing of the quiesce or of the disk's real no-op timer may fire on a
      // freed disk.  The two feed each other: a pause that a test's write
      // caused may ask for no-op mode (its marker finds no ring), and a no-op
      // tick asks for a pause.  So the timer goes only once the quiesce is
      // idle and the test's writes are back, and then the quiesce is awaited
      // again.
      for (int round = 0; round < 10; round++) {
         EXPECT_TRUE(zutest::eventually([this] { return quiesce_idle() && async_writes_done(); }))
            << "quiesce still busy";
         if (!noop_timer_armed()) {
            break;
         }
         zu_reset_li_mode_noop_timer(id);
      }
      EXPECT_FALSE(noop_timer_armed());
      VMIOF_WorkGroupFree(id->handshake_wg);
      stop_li_timers();
      // The tests' writes have completed; their flush jobs may still end.
      // The sidecars close before the disk, which would close them itself.
      VMIOF_WorkGroupWait(id->drl_wg);
      for (VMIOF_SidecarHandle &h : id->sidecar_hdl) {
         if (h != nullptr) {
            VMIOF_DiskSidecarClose(h);
            h = nullptr;
         }
      }
      vmiofHostDiskFree(disk);  // waits for every guest I/O
      VMIOF_WorkGroupFree(id->drl_wg);
      detail::current = nullptr;
      if (zu_svd_drl(svd) != nullptr) {
         zu_dbdrl_destroy(heap, zu_svd_drl(svd));
      }
      if (id->p_drltbl != nullptr) {
         VMIOF_HeapFree(heap, id->p_drltbl);
      }
      zu_free_svd_sub_context(id);
      zu_free_cg_sub_context(cg, heap);
      pthread_mutex_destroy(&svd->li_state_mutex);
      pthread_mutex_destroy(&svd->conn_mutex);
      pthread_mutex_destroy(&id->noop_mutex);
      pthread_mutex_destroy(&id->noop_mark_mutex);
      pthread_mutex_destroy(&id->stun_mutex);
      pthread_mutex_destroy(&id->sync_timer_mutex);
      pthread_mutex_destroy(&id->sidecar_hdr_mutex);
      VMIOF_HeapFree(heap, cg);
      VMIOF_HeapFree(heap, svd);
      VMIOF_HeapFree(heap, id);
      // Everything the filter took from the disk's heap has come back.
      vmiofHostHeapInfo info = {};
      vmiofHostHeapInfoGet(heap, &info);
      EXPECT_EQ(info.count, 0u) << "blocks left in the disk's heap";
      VMIOF_HeapDestroy(heap);
   }

   TestDisk(const TestDisk &) = delete;
   TestDisk &operator=(const TestDisk &) = delete;

   // Open for business: the table copy from sidecar 1, then the in-core DRL.
   int load()
   {
      int r = zu_dbdrl_read_drl_table(heap, id->sidecar_hdl[0], &id->p_drltbl);
      if (r != 0) {
         return r;
      }
      return zu_config_and_load_dbdrl(heap, svd, id->p_drltbl, id->sidecar_hdl);
   }

   zu_drl_t *drl() const { return zu_svd_drl(svd); }

   std::string sidecar_path(int key) const
   {
      char buf[4096];
      EXPECT_EQ(vmiofHostSidecarPath(disk, static_cast<VMIOF_SidecarKey>(key), buf, sizeof buf), 0);
      return buf;
   }
   // Bytes of the map of sidecar index i, from map byte `from` on.
   std::string map(int index, uint64_t from, uint64_t length) const
   {
      return file_bytes(sidecar_path(index + 1), ZU_DRL_MAP_OFF + from, length);
   }
   // Set bits of the map of sidecar index i on its file (bit b of the disk
   // at map byte b / 8: the chunks follow each other).
   void mark_map(int index, const std::vector<uint64_t> &bits) const
   {
      const std::string path = sidecar_path(index + 1);
      for (uint64_t b : bits) {
         std::string byte = file_bytes(path, ZU_DRL_MAP_OFF + b / 8, 1);
         byte[0] = static_cast<char>(byte[0] | (1 << (b % 8)));
         put_file_bytes(path, ZU_DRL_MAP_OFF + b / 8, byte);
      }
   }
   // The page of chunk k's map of sidecar index i that holds chunk bit b.
   std::string map_page(int index, uint64_t chunk, uint64_t bit) const
   {
      return map(index, chunk * ZU_DRL_CHUNK_SIZE + bit / ZU_DRL_PAGE_BITS * ZU_DRL_PAGE_SIZE,
                 ZU_DRL_PAGE_SIZE);
   }

   size_t heap_blocks() const
   {
      vmiofHostHeapInfo info = {};
      vmiofHostHeapInfoGet(heap, &info);
      return info.count;
   }

   uint64_t chunk_flags(uint64_t k) const
   {
      zu_drl_chunk_t *c = &drl()->p_chunks[k];
      pthread_mutex_lock(&c->state_mutex);
      const uint64_t f = c->n_flags;
      pthread_mutex_unlock(&c->state_mutex);
      return f;
   }
   bool chunk_list_empty(uint64_t k) const
   {
      zu_drl_chunk_t *c = &drl()->p_chunks[k];
      pthread_mutex_lock(&c->state_mutex);
      const bool empty = c->req_head == nullptr && c->req_tail == nullptr;
      pthread_mutex_unlock(&c->state_mutex);
      return empty;
   }

   // A guest write of length bytes of `fill` at offset, waiting for the guest's
   // completion: its status.
   VMIOF_Status write(uint64_t offset, uint64_t length, uint8_t fill = 0x5a)
   {
      std::vector<uint8_t> buf(static_cast<size_t>(length), fill);
      return vmiofHostGuestWrite(disk, buf.data(), length, offset);
   }

   // The same without waiting; the returned record lives as long as the disk.
   GuestWrite &write_async(uint64_t offset, uint64_t length, uint8_t fill = 0x5a)
   {
      GuestWrite *wp;
      {
         std::lock_guard<std::mutex> lock(mu_);
         wp = &pending_.emplace_back();
      }
      GuestWrite &w = *wp;
      w.data.assign(static_cast<size_t>(length), fill);
      VMIOF_DiskSGElem e = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(w.data.data())), length};
      vmiofHostGuestRequest req = {};
      req.flags = VMIOF_IO_WRITE;
      req.offset = offset;
      req.elems = &e;
      req.numElems = 1;
      EXPECT_EQ(vmiofHostGuestIOStart(disk, &req, guest_done, &w, nullptr), VMIOF_SUCCESS);
      return w;
   }

   // Bytes of the disk file.
   std::string disk_bytes(uint64_t offset, uint64_t length) const
   {
      return file_bytes(vmiofHostDiskDataPath(disk), offset, length);
   }

   // A guest I/O of several pieces (one element each), waiting for its
   // completion: its status.
   VMIOF_Status write_pieces(uint64_t offset, const std::vector<std::string> &pieces)
   {
      std::vector<VMIOF_DiskSGElem> elems;
      for (const std::string &p : pieces) {
         elems.push_back({static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p.data())), p.size()});
      }
      vmiofHostGuestRequest req = {};
      req.flags = VMIOF_IO_WRITE;
      req.offset = offset;
      req.elems = elems.data();
      req.numElems = static_cast<uint32_t>(elems.size());
      return vmiofHostGuestIOWait(disk, &req);
   }

   VMIOF_Status read(uint64_t offset, uint64_t length)
   {
      std::vector<uint8_t> buf(static_cast<size_t>(length));
      return vmiofHostGuestRead(disk, buf.data(), length, offset);
   }

   // Grow the disk file (the in-core DRL keeps its chunks).
   void grow(uint64_t capacity) { ASSERT_EQ(vmiofHostDiskSetCapacity(disk, capacity), VMIOF_SUCCESS); }

   // What start_io answered, in order.
   std::vector<int> results() const
   {
      std::lock_guard<std::mutex> lock(mu_);
      return results_;
   }
   // Tapped writes the filter has completed (continued to the disk and back,
   // or failed there) since the disk was made.
   int continued() const { return static_cast<int>(zu_io_completed_cnt.load() - completed_base_); }

   // The LI state, as a change would set it.
   void set_state(uint32_t state, uint32_t pause_type = PAUSE_NONE, uint32_t sync_type = SYNCTYPE_NONE)
   {
      pthread_mutex_lock(&svd->li_state_mutex);
      zu_li_set_state(svd, state, pause_type, sync_type);
      pthread_mutex_unlock(&svd->li_state_mutex);
   }
   uint32_t state() const { return zu_li_state_get(svd); }
   uint32_t pause_type() const
   {
      pthread_mutex_lock(&svd->li_state_mutex);
      const uint32_t p = svd->pause_type;
      pthread_mutex_unlock(&svd->li_state_mutex);
      return p;
   }

   // Fields under svd_io_mutex, read under it.
   template <typename F>
   auto io_locked(F f) const
   {
      pthread_mutex_lock(&svd->svd_io_mutex);
      auto v = f(*svd);
      pthread_mutex_unlock(&svd->svd_io_mutex);
      return v;
   }
   uint64_t io_cnt() const { return io_locked([](ZU_SVD_CONTEXT &s) { return s.io_cnt; }); }
   bool quiesced() const
   {
      return io_locked([](ZU_SVD_CONTEXT &s) { return (s.svd_flags & ZU_SVD_FLAG_QUIESCED) != 0; });
   }
   uint64_t tasks() const { return io_locked([](ZU_SVD_CONTEXT &s) { return zu_nolock_queue_cnt(&s.taskq); }); }
   // No task queued or running, no quiesce timer, and the disk unquiesced
   // (the worker leaves the unquiesce to last).
   bool quiesce_idle() const
   {
      return io_locked([](ZU_SVD_CONTEXT &s) {
         return s.is_quiesce_timer_set == 0 && s.quiesce_worker_cnt == 0 && zu_nolock_queue_cnt(&s.taskq) == 0 &&
                (s.svd_flags & ZU_SVD_FLAG_QUIESCED) == 0;
      });
   }
   uint64_t tracked() const { return zu_queue_cnt(&svd->iotrackq); }
   bool noop_timer_armed() const
   {
      pthread_mutex_lock(&id->noop_mutex);
      const bool armed = id->noop_timer_handle != nullptr;
      pthread_mutex_unlock(&id->noop_mutex);
      return armed;
   }
   bool async_writes_done() const
   {
      std::lock_guard<std::mutex> lock(mu_);
      for (const GuestWrite &w : pending_) {
         if (w.done.load() == 0) {
            return false;
         }
      }
      return true;
   }

   // Run just before the update of each write (e.g. to arm a fault).
   std::function<void()> before_update;
   // The byte range the tap marks for a write (default: the write's own).
   std::function<std::pair<uint64_t, uint64_t>(const VMIOF_DiskIO *)> range;

   zu_instance_id_t *id = nullptr;
   ZU_SVD_CONTEXT *svd = nullptr;
   ZU_CG_CONTEXT *cg = nullptr;
   VMIOF_DiskHandle disk = nullptr;
   VMIOF_HeapHandle heap = nullptr;

private:
   friend VMIOF_Status detail::start_io(VMIOF_DiskHandle, VMIOF_DiskIO *);

   // Timers a state change may have left armed.
   void stop_li_timers()
   {
      pthread_mutex_lock(&svd->li_state_mutex);
      VMIOF_TimerHandle memcheck = svd->memcheck_timer;
      svd->memcheck_timer = nullptr;
      pthread_mutex_unlock(&svd->li_state_mutex);
      pthread_mutex_lock(&svd->conn_mutex);
      VMIOF_TimerHandle conn = svd->conn_timer_handle;
      svd->conn_timer_handle = nullptr;
      svd->is_daemon_conn_timer_set = 0;
      pthread_mutex_unlock(&svd->conn_mutex);
      pthread_mutex_lock(&id->sync_timer_mutex);
      VMIOF_TimerHandle sync = id->sync_timer;
      id->sync_timer = nullptr;
      id->is_sync_delay_timer_set = 0;
      pthread_mutex_unlock(&id->sync_timer_mutex);
      for (VMIOF_TimerHandle t : {memcheck, conn, sync}) {
         if (t != nullptr) {
            VMIOF_TimerRemove(t);
         }
      }
   }

   template <typename T>
   T *alloc()
   {
      void *p = VMIOF_HeapAllocate(heap, sizeof(T));
      EXPECT_NE(p, nullptr);
      memset(p, 0, sizeof(T));
      return static_cast<T *>(p);
   }

   // Sidecars as attach leaves them: sized, table initialised, maps zeroed.
   void create_sidecars()
   {
      auto *table = static_cast<ZU_DRL_TABLE *>(
         VMIOF_HeapAllocateAligned(heap, sizeof(ZU_DRL_TABLE), ZU_DRL_BUF_ALIGN));
      for (int i = 0; i < ZU_N_SIDECARS; i++) {
         EXPECT_EQ(VMIOF_DiskSidecarCreate(disk, static_cast<VMIOF_SidecarKey>(i + 1),
                                           MY_SIDECAR_SIZE(capacity_), &id->sidecar_hdl[i]),
                   VMIOF_SUCCESS);
         EXPECT_EQ(zu_dbdrl_init_drl_table(table, id->sidecar_hdl[i]), VMIOF_SUCCESS);
      }
      VMIOF_HeapFree(heap, table);
      zu_drl_t *maps = nullptr;
      ASSERT_EQ(zu_dbdrl_create(heap, &maps, capacity_, ZU_DRL_CHUNK_SIZE), 0);
      for (int i = 0; i < ZU_N_SIDECARS; i++) {
         maps->drl_disk[i] = id->sidecar_hdl[i];
      }
      maps->n_map_off = ZU_DRL_MAP_OFF;
      EXPECT_EQ(zu_dbdrl_init_map(heap, maps), 0);
      zu_dbdrl_destroy(heap, maps);
   }

   static void guest_done(void *ctx, VMIOF_Status status)
   {
      auto *w = static_cast<GuestWrite *>(ctx);
      w->status.store(status);
      w->done.fetch_add(1);
   }

   uint64_t capacity_;
   std::string path_;
   mutable std::mutex mu_;
   std::deque<GuestWrite> pending_;
   std::vector<int> results_;
   uint64_t completed_base_ = 0;
};

namespace detail {

// The update tests' tap: the context as zu_tap_io builds it, with the hook's
// range marked and the hook run just before the quiesce test.
inline int hooked_tap(TestDisk *td, zu_instance_id_t *p_id, VMIOF_DiskIO *io)
{
   zu_io_ctx_t *ioc = zu_create_io_context(p_id->heap);
   if (ioc == nullptr) {
      return 1;
   }
   ioc->p_io = io;
   ioc->p_id = p_id;
   ioc->p_svd = p_id->p_svd_ctxt;
   zu_plat_set_io_off_len(ioc);
   if (td->range) {
      const auto [off, len] = td->range(io);
      ioc->start_sector = off / 512;
      ioc->io_len = len;
      ioc->end_sector = ioc->start_sector + (len - 1) / 512;
   }
   zu_queue_add_entry(&p_id->p_svd_ctxt->iotrackq, &ioc->iotrack_link);
   if (td->before_update) {
      td->before_update();
   }
   const int r = zu_premain_logic(ioc);
   if (r == 0) {
      VMIOF_DiskIOCompletionCallbackSet(p_id->disk_handle, io, zu_disk_done_io_cb, ioc);
   } else if (r != VMIOF_ASYNC) {
      zu_io_untrack(ioc);
   }
   return r;
}

inline VMIOF_Status start_io(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   auto *p_id = reinterpret_cast<zu_instance_id_t *>(VMIOF_DiskFilterPrivateDataGet(disk));
   TestDisk *td = current;
   // A held write may be continued, completed and freed before the tap
   // returns: nothing of the I/O is read afterwards.
   const bool write = (io->flags & VMIOF_IO_WRITE) != 0;
   const bool hooked = td != nullptr && (td->range || td->before_update) && p_id != nullptr && write;
   const int r = hooked ? hooked_tap(td, p_id, io) : zu_disk_start_io(disk, io);
   if (td != nullptr && write) {
      std::lock_guard<std::mutex> lock(td->mu_);
      td->results_.push_back(r);
   }
   return r;
}

} // namespace detail

// Fill the send side of a stream socket (the filter's end of its daemon link)
// with bytes nobody reads, until a send would block: a daemon that stopped
// reading.  The bytes written.
inline size_t fill_send_side(int fd)
{
   std::vector<char> chunk(4096, 'f');
   size_t total = 0;
   for (;;) {
      ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) {
         n = send(fd, chunk.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
         if (n <= 0) {
            return total;
         }
      }
      total += static_cast<size_t>(n);
   }
}

// The runtime budget of the daemon link (seconds) for the life of the guard.
struct LinkBudget {
   explicit LinkBudget(int32_t secs) : saved_(zu_li_msg_timeout) { zu_li_msg_timeout = secs; }
   ~LinkBudget() { zu_li_msg_timeout = saved_; }
   LinkBudget(const LinkBudget &) = delete;
   LinkBudget &operator=(const LinkBudget &) = delete;

private:
   int32_t saved_;
};

// The log of a test, the debug lines of the filter switched on, and no no-op
// request left from an earlier test.
template <typename Base>
class FilterTestBase : public Base {
protected:
   FilterTestBase()
   {
      for (int id : {126, 127, 128, 130, 133, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 151, 152,
                     154, 155, 188}) {
         zu_msg_set(id, true);
      }
      noop_file.store(nullptr);
      noop_line.store(0);
   }
   ~FilterTestBase() override
   {
      zu_disable_all_msgs();
      vmiofHostFaultClear();
   }

   size_t count(const std::string &needle) const { return log.matching(needle).size(); }

   // Index of the first log line containing needle, -1 when none.
   long line_of(const std::string &needle) const
   {
      const auto lines = log.lines();
      for (size_t i = 0; i < lines.size(); i++) {
         if (lines[i].text.find(needle) != std::string::npos) {
            return static_cast<long>(i);
         }
      }
      return -1;
   }

   static bool noop_requested() { return noop_file.load() != nullptr; }

   // Create the marker file of a test hook (an absolute path of the system).
   static void touch_rooted(const std::string &path)
   {
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
   }

   zutest::LogCapture log;
};

// A fresh root for the disk's files and the hooks.
class DiskTest : public FilterTestBase<::testing::Test> {
protected:
   void touch(const std::string &fixed) const { touch_rooted(root.host_path(fixed)); }

   zutest::TempRoot root;
};

// A write held in its flush job (its chunk's bitmap mutex taken) until
// finish(): pending below the filter, so that quiesce tasks and requests
// queue behind it.
struct FlushHeldWrite {
   FlushHeldWrite(TestDisk &d, uint64_t off) : chunk(&d.drl()->p_chunks[0])
   {
      pthread_mutex_lock(&chunk->bitmap_mutex);
      w = &d.write_async(off, 4096);
      EXPECT_TRUE(zutest::eventually([&] { return d.chunk_flags(0) == ZU_DRL_CHUNK_FLUSHING; }));
   }
   void finish()
   {
      if (chunk != nullptr) {
         pthread_mutex_unlock(&chunk->bitmap_mutex);
         chunk = nullptr;
      }
   }
   ~FlushHeldWrite() { finish(); }
   zu_drl_chunk_t *chunk;
   GuestWrite *w = nullptr;
};

// Guest writes of one disk held between their transfer and their completion
// (in the host's transfer observer) until released: tapped and counted by
// the filter, so that a stun or close waits for them.
class HeldWrites {
public:
   explicit HeldWrites(VMIOF_DiskHandle disk) : disk_(disk) { vmiofHostSetTransferObserver(observe, this); }
   ~HeldWrites()
   {
      release();
      vmiofHostSetTransferObserver(nullptr, nullptr);
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return inside_ == 0; });
   }
   HeldWrites(const HeldWrites &) = delete;
   HeldWrites &operator=(const HeldWrites &) = delete;

   // Whether a write is held.
   bool wait_held()
   {
      std::unique_lock<std::mutex> lock(mu_);
      return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ > 0; });
   }
   void release()
   {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
      cv_.notify_all();
   }

private:
   static void observe(void *ctx, const vmiofHostTransfer *t)
   {
      auto *h = static_cast<HeldWrites *>(ctx);
      if (t->disk != h->disk_ || t->guest == 0 || (t->flags & VMIOF_IO_WRITE) == 0) {
         return;
      }
      std::unique_lock<std::mutex> lock(h->mu_);
      h->inside_++;
      h->cv_.notify_all();
      h->cv_.wait(lock, [&] { return h->released_; });
      h->inside_--;
      h->cv_.notify_all();
   }

   VMIOF_DiskHandle disk_;
   std::mutex mu_;
   std::condition_variable cv_;
   int inside_ = 0;
   bool released_ = false;
};

} // namespace filtertest

#endif
