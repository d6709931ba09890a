// A disk of the framework stand-in as the filter sees it after open for
// business: five real sidecar files sized and initialised as attach makes
// them (table written, maps zeroed), the per-disk records, the DRL work group,
// the table copy and the loaded in-core DRL.  A small filter whose start_io
// plays the write tap: it builds the write's I/O context and runs the
// dirty-region update, so guest writes take the filter's real road through the
// stand-in.
#ifndef ZU_TESTS_FILTER_DISK_FIXTURE_H
#define ZU_TESTS_FILTER_DISK_FIXTURE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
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
#include "filter/pending_parts.h"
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
VMIOF_Status tap(VMIOF_DiskHandle disk, VMIOF_DiskIO *io);
VMIOF_Status io_done(VMIOF_DiskHandle disk, VMIOF_DiskIO *io, void *data, VMIOF_Status status);
inline const VMIOF_DiskOps ops = [] {
   VMIOF_DiskOps o = {};
   o.startIO = tap;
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
      // A no-op request of a test armed the disk's real no-op timer.
      zu_reset_li_mode_noop_timer(id);
      vmiofHostDiskFree(disk);  // waits for every guest I/O
      VMIOF_WorkGroupFree(id->drl_wg);
      detail::current = nullptr;
      if (zu_svd_drl(svd) != nullptr) {
         zu_dbdrl_destroy(heap, zu_svd_drl(svd));
      }
      if (id->p_drltbl != nullptr) {
         VMIOF_HeapFree(heap, id->p_drltbl);
      }
      // vmiofHostDiskFree closed the sidecars left open: the handles are gone.
      for (VMIOF_SidecarHandle &h : id->sidecar_hdl) {
         h = nullptr;
      }
      zu_free_svd_sub_context(id);
      zu_free_cg_sub_context(cg, heap);
      pthread_mutex_destroy(&svd->li_state_mutex);
      pthread_mutex_destroy(&svd->conn_mutex);
      pthread_mutex_destroy(&id->noop_mutex);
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

   // What the tap saw and did.
   std::vector<int> results() const
   {
      std::lock_guard<std::mutex> lock(mu_);
      return results_;
   }
   int continued() const { return continued_.load(); }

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
   friend VMIOF_Status detail::tap(VMIOF_DiskHandle, VMIOF_DiskIO *);
   friend VMIOF_Status detail::io_done(VMIOF_DiskHandle, VMIOF_DiskIO *, void *, VMIOF_Status);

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
   std::atomic<int> continued_{0};
};

namespace detail {

inline VMIOF_Status tap(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   auto *p_id = reinterpret_cast<zu_instance_id_t *>(VMIOF_DiskFilterPrivateDataGet(disk));
   TestDisk *td = current;
   if ((io->flags & VMIOF_IO_WRITE) == 0 || p_id == nullptr || td == nullptr) {
      return VMIOF_SUCCESS;
   }
   uint64_t len = 0;
   for (uint32_t i = 0; i < io->numElems; i++) {
      len += io->elems[i].length;
   }
   zu_io_ctx_t *ioc = zu_create_io_context(p_id->heap);
   if (ioc == nullptr) {
      return 1;
   }
   ioc->p_io = io;
   ioc->p_id = p_id;
   ioc->p_svd = p_id->p_svd_ctxt;
   ioc->start_sector = io->offset / 512;
   ioc->io_len = len;
   ioc->end_sector = ioc->start_sector + (len - 1) / 512;
   VMIOF_DiskIOCompletionCallbackSet(disk, io, io_done, ioc);
   uint64_t off = io->offset;
   if (td->range) {
      std::tie(off, len) = td->range(io);
   }
   if (td->before_update) {
      td->before_update();
   }
   const int r = zu_dbdrl_update(zu_svd_drl(p_id->p_svd_ctxt), off, len, ioc);
   {
      std::lock_guard<std::mutex> lock(td->mu_);
      td->results_.push_back(r);
   }
   if (r != 0 && r != 4) {
      zu_free_io_context(p_id->heap, ioc);
   }
   return r;
}

inline VMIOF_Status io_done(VMIOF_DiskHandle, VMIOF_DiskIO *, void *data, VMIOF_Status status)
{
   auto *ioc = static_cast<zu_io_ctx_t *>(data);
   if (current != nullptr) {
      current->continued_.fetch_add(1);
   }
   zu_free_io_context(ioc->p_id->heap, ioc);
   return status;
}

} // namespace detail

// A fresh root, the log, the debug lines of the dirty-region code switched on,
// and no no-op request left from an earlier test.
class DiskTest : public ::testing::Test {
protected:
   DiskTest()
   {
      for (int id : {126, 127, 128, 130, 133, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 151, 152,
                     154, 155, 188}) {
         zu_msg_set(id, true);
      }
      noop_file.store(nullptr);
      noop_line.store(0);
   }
   ~DiskTest() override
   {
      zu_disable_all_msgs();
      vmiofHostFaultClear();
   }

   void touch(const std::string &fixed) const
   {
      const int fd = open(root.host_path(fixed).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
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

   zutest::TempRoot root;
   zutest::LogCapture log;
};

} // namespace filtertest

#endif
