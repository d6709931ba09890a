// Open: the per-disk records of a disk that a process opens, the no-op
// fallback when they cannot be built, and the process-wide reload of the
// tunables and the log configuration.
#include <libgen.h>

#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/disk_ops.h"
#include "filter/disk_texts.h"
#include "filter/noop_mode.h"
#include "filter/open_queries.h"
#include "filter/sidecar_hdr.h"

// Guards zu_li_open_cnt and the reload timer handle, so only one open arms the timer.
pthread_mutex_t zu_li_open_lock = PTHREAD_MUTEX_INITIALIZER;
int32_t zu_li_open_cnt = 0;
// Stays null until an open arms the reload timer; a failed TimerAdd resets it, so the next open
// tries again.
VMIOF_TimerHandle zu_li_log_timer_handlep = nullptr;

namespace {

using ull = unsigned long long;

// What the host's uuid call gives when the disk's uuid cannot be had: the
// storage-migration test is then skipped.
constexpr VMIOF_Status ZU_DISK_UUID_UNAVAILABLE = 10;

// Whether two paths name the same folder (the directory parts as dirname
// gives them, compared over at most 4096 characters).
bool same_folder(const char *a, const char *b)
{
   // Copies are needed because dirname may modify its argument, and snprintf truncates each path
   // to ZU_VMDK_PATH_MAX characters.
   char ca[ZU_VMDK_PATH_MAX + 1];
   char cb[ZU_VMDK_PATH_MAX + 1];
   snprintf(ca, sizeof ca, "%s", a);
   snprintf(cb, sizeof cb, "%s", b);
   return strncmp(dirname(ca), dirname(cb), ZU_VMDK_PATH_MAX) == 0;
}

// Heap memory for one T, zeroed, or null when the allocation fails.
template <typename T>
T *alloc_zeroed(VMIOF_HeapHandle heap)
{
   void *p = VMIOF_HeapAllocate(heap, sizeof(T));
   if (p != nullptr) {
      memset(p, 0, sizeof(T));
   }
   return static_cast<T *>(p);
}

// Steps 7 and 8: open the sidecars from the last down to key 1, check each
// header's magic, and keep key 1's header.  0 or 1.
VMIOF_Status open_sidecars(VMIOF_DiskHandle disk, zu_instance_id_t *p_id)
{
   void *h = static_cast<void *>(disk);
   // Every header is read into the same buffer, so going downward leaves key 1's header there. For
   // example, with n_scars 3, keys 3, 2 and 1 are read in turn and slot 0's header is kept.
   for (int key = p_id->n_scars; key >= 1; key--) {
      VMIOF_SidecarHandle *hdl = &p_id->sidecar_hdl[key - 1];
      VMIOF_Status st = VMIOF_DiskSidecarOpen(disk, static_cast<VMIOF_SidecarKey>(key), hdl);
      if (st != VMIOF_SUCCESS) {
         *hdl = nullptr;
         ZU_LOG_ERR("handle %p: Sidecar#%d open failed with error (%d)", h, key - 1, st);
         return VMIOF_FAILURE;
      }
      ZU_LOG_INFO("Opened sidecar#%d successfully", key - 1);
      st = VMIOF_DiskSidecarRead(*hdl, p_id->sidecar_hdr, ZU_SIDECAR_HDR_SIZE, 0);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("handle %p: Reading sidecar#%d data failed with error (%d). Failing diskOpen.", h, key - 1, st);
         return VMIOF_FAILURE;
      }
      if (memcmp(p_id->sidecar_hdr->magic, ZU_SIDECAR_MAGIC, sizeof ZU_SIDECAR_MAGIC) != 0) {
         ZU_LOG_ERR("handle %p: sidecar#%d is corrupted", h, key - 1);
         return VMIOF_FAILURE;
      }
   }
   // The texts of a file are used as C strings from here on.
   ZU_SIDECAR *hdr = p_id->sidecar_hdr;
   // The header comes from the sidecar, so its path is terminated in the buffer before it is used
   // as a string.
   hdr->vmdk_path[ZU_SIDECAR_PATH_LEN - 1] = '\0';
   zu_vmdk_conf_end_texts(&hdr->vmdk_conf);
   return VMIOF_SUCCESS;
}

// Step 9: a disk whose header names another folder but the same disk uuid
// has been moved.
VMIOF_Status check_storage_migration(VMIOF_DiskHandle disk, zu_instance_id_t *p_id)
{
   void *h = static_cast<void *>(disk);
   ZU_LOG_INFO("handle %p: disk opened RW mode", h);
   VMIOF_UUID uuid;
   const VMIOF_Status st = VMIOF_DiskUuidGet(disk, &uuid);
   // With no uuid to compare, the test is skipped and the open goes on.
   if (st == ZU_DISK_UUID_UNAVAILABLE) {
      return VMIOF_SUCCESS;
   }
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: failed to get disk uuid, res %d", h, st);
      return st;
   }
   // Moved means the header's folder differs from the current path's while the uuid matches; a
   // disk in its recorded folder leaves the flag 0.
   if (!same_folder(p_id->sidecar_hdr->vmdk_path, p_id->curr_vmdk_path) &&
       memcmp(p_id->sidecar_hdr->disk_uuid, uuid.bytes, sizeof uuid.bytes) == 0) {
      ZU_LOG_INFO("Event ==> We are in storage migration");
      p_id->is_storage_migration = 1;
   }
   return VMIOF_SUCCESS;
}

// Only logs which event the header holds; it is called for a writable open with no I/O.
void log_noio_event(const zu_instance_id_t *p_id, const VMIOF_DiskInfo *info)
{
   switch (p_id->sidecar_hdr->event) {
   case SNAPSHOT_COLLAPSE:
      ZU_LOG_INFO("Event ==> snapshot disk delete");
      break;
   case MIGRATE:
      ZU_LOG_INFO("Event ==> X Migration in progress");
      break;
   case SNAPSHOT:
      ZU_LOG_INFO("Event ==> new snapshot disk, #links= %d", info->numLinks);
      break;
   default:
      ZU_LOG_INFO("unexpected event %d", static_cast<int>(p_id->sidecar_hdr->event));
      break;
   }
}

// Steps 4 to 16.  *out is the instance as soon as it exists (it is then the
// disk's private data).  0, or the failing status.
VMIOF_Status build_instance(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info, VMIOF_HeapHandle heap,
                            zu_instance_id_t **out)
{
   void *h = static_cast<void *>(disk);
   auto *p_id = alloc_zeroed<zu_instance_id_t>(heap);
   if (p_id == nullptr) {
      ZU_LOG_ERR("handle %p: Could not allocate instance id. Failing the open.", h);
      // Returns success with *out still null, and zu_disk_open turns that case into
      // VMIOF_NO_MEMORY.
      return 0;
   }
   *out = p_id;
   p_id->stunLevel = -1;
   p_id->svd_ndx = -1;
   p_id->detach_called = 0;
   p_id->heap = heap;
   // The instance is published as the private data before anything else can fail. A later failure
   // is then cleaned up by zu_li_cleanup through *out, after zu_disk_open replaces the private
   // data with ZU_NOOP_MARK.
   VMIOF_DiskFilterPrivateDataSet(disk, reinterpret_cast<uintptr_t>(p_id));
   // These are the mutexes of both event progress records, which the progress timer's callback
   // takes.
   for (zu_event_progress_t *progress : {&p_id->snap_progress, &p_id->migr_progress}) {
      pthread_mutex_init(&progress->mutex, nullptr);
   }
   pthread_mutex_init(&p_id->noop_mutex, nullptr);
   pthread_mutex_init(&p_id->noop_mark_mutex, nullptr);
   pthread_mutex_init(&p_id->stun_mutex, nullptr);
   pthread_mutex_init(&p_id->sync_timer_mutex, nullptr);
   pthread_mutex_init(&p_id->sidecar_hdr_mutex, nullptr);
   p_id->sync_timer = nullptr;
   p_id->is_sync_delay_timer_set = 0;
   p_id->abort_flag = 0;
   p_id->disk_handle = disk;
   zu_li_mode_set(p_id, LI_HEALTHY);

   p_id->sidecar_hdr =
      static_cast<ZU_SIDECAR *>(VMIOF_HeapAllocateAligned(heap, ZU_SIDECAR_HDR_SIZE, ZU_DRL_BUF_ALIGN));
   if (p_id->sidecar_hdr == nullptr) {
      ZU_LOG_ERR("handle %p: Could not allocate active sidecar buffer", h);
      return VMIOF_NO_MEMORY;
   }
   // With fewer than one sidecar there is nothing to read a header from.
   p_id->n_scars = zu_nscars_present(disk);
   if (p_id->n_scars < 1) {
      ZU_LOG_ERR("handle %p: insufficient number of sidecars %d.", h, p_id->n_scars);
      return VMIOF_FAILURE;
   }
   VMIOF_Status st = open_sidecars(disk, p_id);
   if (st != VMIOF_SUCCESS) {
      return st;
   }
   ZU_SIDECAR *hdr = p_id->sidecar_hdr;
   // Counted in memory here and stored only for a writable open, by the direct write below.
   hdr->open_count++;
   // The first link name, or an empty string when the host gave none.
   const char *path = info->numLinks > 0 && info->linkNames != nullptr && info->linkNames[0] != nullptr
                         ? info->linkNames[0]
                         : "";
   snprintf(p_id->curr_vmdk_path, sizeof p_id->curr_vmdk_path, "%s", path);
   ZU_LOG_INFO("Event ==> in progress = %d", static_cast<int>(hdr->event));
   ZU_LOG_INFO("Event ==> curr_vmdk_path = %s", p_id->curr_vmdk_path);
   ZU_LOG_INFO("Event ==> vmdk_path in sidecar = %s", hdr->vmdk_path);

   // A read-only open skips both the migration test and the header write, so its open count stays
   // in memory.
   const bool read_only = (info->openFlags & VMIOF_OPEN_READ_ONLY) != 0;
   if (!read_only) {
      st = check_storage_migration(disk, p_id);
      if (st != VMIOF_SUCCESS) {
         return st;
      }
   }
   if (zu_get_open_proc_context() == ZU_PROC_IOFILTERD) {
      ZU_LOG_INFO("Disk opened in the context of daemon");
   }
   if (!read_only) {
      // Stores the new open count.
      st = zu_sidecar_hdr_write_direct(p_id);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("Writing updated config sidecar failed with error (%d). Failing disk open.", st);
         return st;
      }
   }
   // A NO_IO open only logs the recorded event here; it still builds the full instance below.
   if ((info->openFlags & VMIOF_OPEN_NO_IO) != 0 && !read_only) {
      log_noio_event(p_id, info);
   }

   // A failed allocation nulls the handle, so zu_li_cleanup frees only what exists.
   st = VMIOF_WorkGroupAlloc(1, &p_id->drl_wg);
   if (st != VMIOF_SUCCESS) {
      p_id->drl_wg = nullptr;
      ZU_LOG_ERR("Creating DRL work group failed with error (%d)", st);
      return st;
   }
   st = VMIOF_WorkGroupAlloc(1, &p_id->handshake_wg);
   if (st != VMIOF_SUCCESS) {
      p_id->handshake_wg = nullptr;
      ZU_LOG_ERR("Creating handshake work group failed with error (%d)", st);
      return st;
   }
   p_id->open_flags = info->openFlags;

   ZU_SVD_CONTEXT *svd = alloc_zeroed<ZU_SVD_CONTEXT>(heap);
   if (svd == nullptr) {
      ZU_LOG_ERR("Failed to allocate memory for ZU_SVD_CONTEXT");
      return VMIOF_NO_MEMORY;
   }
   p_id->p_svd_ctxt = svd;
   const int r = zu_init_svd_context(p_id);
   if (r != 0) {
      ZU_LOG_ERR("Failed to initialize SVD with error (%d)", r);
      return r;
   }
   // The SVD starts paused, with no pause or sync type, no daemon socket (-1), and no connection
   // timer, poll or memcheck timer.
   pthread_mutex_init(&svd->li_state_mutex, nullptr);
   pthread_mutex_init(&svd->conn_mutex, nullptr);
   svd->li_state = LI_STATE_PAUSED;
   svd->pause_type = PAUSE_NONE;
   svd->sync_type = SYNCTYPE_NONE;
   svd->daemon_sockfd = -1;
   svd->is_daemon_conn_timer_set = 0;
   svd->conn_timer_handle = nullptr;
   svd->is_daemon_poll_set = 0;
   svd->poll_handle = nullptr;
   svd->memcheck_timer = nullptr;
   svd->is_shm_referenced = 0;
   // This is the same capacity the heap was sized for; zu_disk_grow later raises it.
   svd->capacity = zu_get_disk_capacity(info);

   ZU_CG_CONTEXT *cg = alloc_zeroed<ZU_CG_CONTEXT>(heap);
   if (cg == nullptr) {
      ZU_LOG_ERR("Failed to allocate memory for ZU_CG_CONTEXT");
      return VMIOF_NO_MEMORY;
   }
   p_id->p_cg_ctxt = cg;
   const int c = zu_init_cg_context(cg, heap);
   if (c != 0) {
      ZU_LOG_ERR("failed to initialize CG with error (%d)", c);
      return c;
   }
   return VMIOF_SUCCESS;
}

// Step 17: the first open in the process reads the tunables and the log
// configuration at once and arms their reload.  The open count afterwards.
int32_t count_open(VMIOF_DiskHandle disk)
{
   pthread_mutex_lock(&zu_li_open_lock);
   if (zu_li_log_timer_handlep == nullptr) {
      // Called directly so the first open has its tunables and log settings at once, not one
      // period later.
      zu_li_log_timer(nullptr);
      // A zu_quick_logreload of 1 picks the quick period; any other value picks the normal one.
      const uint64_t period = zu_quick_logreload == 1 ? ZU_LOG_QUICK_RELOAD_PERIOD_US : ZU_LOG_RELOAD_PERIOD_US;
      ZU_LOG_INFO("handle %p: setting up log reload timer, zu_quick_logreload %d", static_cast<void *>(disk),
                  zu_quick_logreload);
      const VMIOF_Status st = VMIOF_TimerAdd(period, zu_li_log_timer, nullptr, &zu_li_log_timer_handlep);
      if (st != VMIOF_SUCCESS) {
         zu_li_log_timer_handlep = nullptr;
         ZU_LOG_ERR("failed to add LI log config reload timer, err = %d", st);
      }
   }
   // Only opens that built an instance are counted; the no-op fallback returns before this.
   const int32_t count = ++zu_li_open_cnt;
   pthread_mutex_unlock(&zu_li_open_lock);
   return count;
}

} // namespace

// Rereads the tunables, then the log configuration file. Both the direct call and the timer pass
// null data.
void zu_li_log_timer(void *data)
{
   (void)data;
   ZU_LOG_DEBUG(57, "called");
   zu_parse_tunables();
   zu_parse_config_and_setmsg(zu_li_log_conf_file);
}

VMIOF_Status zu_disk_open(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info)
{
   void *h = static_cast<void *>(disk);
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   char flags[ZU_DISK_FLAGS_TEXT_LEN];
   ZU_LOG_INFO("handle %p: inside disk_open, flags = %x(%s) priv = %p", h, info->openFlags,
               zu_disk_flags_to_string(info->openFlags, flags), reinterpret_cast<void *>(priv));
   // Any private data, whether an instance or ZU_NOOP_MARK, means an earlier open set up the disk,
   // and it is kept as it is.
   if (priv != 0) {
      ZU_LOG_INFO("handle %p: re-opening the disk", h);
      return VMIOF_SUCCESS;
   }
   for (int i = 0; i < info->numLinks && info->linkNames != nullptr; i++) {
      ZU_LOG_INFO("handle %p: Name[%d]='%s'", h, i, info->linkNames[i]);
   }

   VMIOF_DiskRequirements req;
   zu_disk_requirements(&req);
   const uint32_t max_ios = VMIOF_DiskMaxOutstandingIOsGet();
   const uint64_t capacity = zu_get_disk_capacity(info);
   // capacity >> 20 counts whole MiB, truncated. For example, a 10 GiB disk gives 10240 times the
   // per-MiB need, plus the static need, plus max_ios times the per-I/O need.
   const uint64_t heap_size = (capacity >> 20) * req.requiredMemoryPerDiskMiB + req.requiredStaticMemory +
                              max_ios * req.requiredMemoryPerIO;
   ZU_LOG_INFO("required heap size is %zd. max outstanding ios = %d capacity = %llu",
               static_cast<size_t>(heap_size), static_cast<int>(max_ios), static_cast<ull>(capacity));

   VMIOF_HeapHandle heap = nullptr;
   zu_instance_id_t *p_id = nullptr;
   // A size that size_t cannot hold fails as VMIOF_NO_MEMORY without calling VMIOF_HeapCreate.
   const bool fits = static_cast<uint64_t>(static_cast<size_t>(heap_size)) == heap_size;
   VMIOF_Status st = fits ? VMIOF_HeapCreate(static_cast<size_t>(heap_size), &heap) : VMIOF_NO_MEMORY;
   if (st != VMIOF_SUCCESS) {
      heap = nullptr;
      ZU_LOG_ERR("handle %p: Creating filter heap failed with error (%d)", h, st);
   } else {
      st = build_instance(disk, info, heap, &p_id);
      if (st == VMIOF_SUCCESS && p_id == nullptr) {
         st = VMIOF_NO_MEMORY;  // the instance itself: logged with 0 below
      }
   }
   // Every failure still opens the disk. The no-op mark makes later operations pass through, and
   // the instance, or else the heap alone, is freed.
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: zu_disk_open encountered error %d. Filter will now go in NOOP mode", h,
                 p_id == nullptr && heap != nullptr ? 0 : st);
      VMIOF_DiskFilterPrivateDataSet(disk, ZU_NOOP_MARK);
      if (p_id != nullptr) {
         zu_li_cleanup(p_id);
      } else if (heap != nullptr) {
         VMIOF_HeapDestroy(heap);
      }
      return VMIOF_SUCCESS;
   }

   const int32_t count = count_open(disk);
   ZU_LOG_INFO("handle %p: Disk open returning success, li open count %d", h, count);
   return VMIOF_SUCCESS;
}

// Releases what an instance holds. A null instance returns 0; otherwise the result is 0 or the
// last failing sidecar close status.
int zu_li_cleanup(zu_instance_id_t *p_id)
{
   ZU_LOG_INFO("called with p_id %p", static_cast<void *>(p_id));
   if (p_id == nullptr) {
      return 0;
   }
   VMIOF_HeapHandle heap = p_id->heap;
   zu_reset_li_mode_noop_timer(p_id);
   for (VMIOF_WorkGroupHandle *wg : {&p_id->drl_wg, &p_id->handshake_wg}) {
      if (*wg != nullptr) {
         VMIOF_WorkGroupFree(*wg);
         *wg = nullptr;
      }
   }
   if (p_id->p_drltbl != nullptr) {
      VMIOF_HeapFree(heap, p_id->p_drltbl);
      p_id->p_drltbl = nullptr;
   }
   int stat = 0;
   for (VMIOF_SidecarHandle &hdl : p_id->sidecar_hdl) {
      if (hdl == nullptr) {
         continue;
      }
      // A slot that closes is nulled; a slot that fails keeps its handle, and the failure goes
      // into stat.
      const VMIOF_Status st = VMIOF_DiskSidecarClose(hdl);
      if (st == VMIOF_SUCCESS) {
         hdl = nullptr;
      } else {
         stat = st;
      }
   }
   zu_free_instance_records(p_id);
   // The instance and its heap are freed only when every sidecar closed; otherwise both stay
   // allocated.
   if (stat == 0) {
      VMIOF_HeapFree(heap, p_id);
      VMIOF_HeapDestroy(heap);
   }
   ZU_LOG_INFO("returning, stat %d", stat);
   return stat;
}
