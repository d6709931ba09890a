// Creating the sidecars of a disk at attach, and the upgrade to five.
#include "filter/sidecar_create.h"

#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_sidecar_io.h"
#include "filter/dbdrl/drl_table.h"
#include "filter/noop_mode.h"
#include "filter/vmdk_conf_import.h"

namespace {

using ull = unsigned long long;

// Create sidecar key; one that exists already is deleted and made afresh.
VMIOF_Status create_one(VMIOF_DiskHandle disk, int key, uint64_t size, VMIOF_SidecarHandle *out,
                        bool log_handle)
{
   // The key is the 1-based sidecar number; callers pass 1 to 5 at attach and 3 to 5 at upgrade.
   const auto k = static_cast<VMIOF_SidecarKey>(key);
   VMIOF_Status st = VMIOF_DiskSidecarCreate(disk, k, size, out);
   // A leftover sidecar of the same key would otherwise fail the creation, so it is deleted and
   // created once more; a second failure is not retried.
   if (st == VMIOF_EXISTS) {
      if (log_handle) {
         ZU_LOG_ERR("handle %p: Deleting existing sidecar#%d", static_cast<void *>(disk), key);
      } else {
         ZU_LOG_ERR("Deleting existing sidecar#%d", key);
      }
      VMIOF_DiskSidecarDelete(disk, k);
      st = VMIOF_DiskSidecarCreate(disk, k, size, out);
   }
   // The handle is cleared on failure so the callers' removal loops can tell created sidecars from
   // the one that failed.
   if (st != VMIOF_SUCCESS) {
      *out = nullptr;
      if (log_handle) {
         ZU_LOG_ERR("handle %p: Creation of sidecar#%d failed with error (%d).", static_cast<void *>(disk), key,
                    st);
      } else {
         ZU_LOG_ERR("Creation of sidecar#%d failed with error (%d).", key, st);
      }
   }
   return st;
}

// Close and delete the sidecar of key and clear its handle.
void remove_one(VMIOF_DiskHandle disk, int key, VMIOF_SidecarHandle *hdl)
{
   // The handle is closed before the key is deleted, and it is cleared so that a later cleanup
   // pass skips it.
   VMIOF_DiskSidecarClose(*hdl);
   VMIOF_DiskSidecarDelete(disk, static_cast<VMIOF_SidecarKey>(key));
   *hdl = nullptr;
}

// Aligned to ZU_DRL_BUF_ALIGN for sidecar writes and filled with fill, so a buffer larger than the
// record it holds carries zero (or 0xFF) bytes after it. Returns null when the heap is full;
// nothing is filled then.
void *heap_buffer(VMIOF_HeapHandle heap, uint64_t size, int fill)
{
   void *buf = VMIOF_HeapAllocateAligned(heap, static_cast<size_t>(size), ZU_DRL_BUF_ALIGN);
   if (buf != nullptr) {
      memset(buf, fill, static_cast<size_t>(size));
   }
   return buf;
}

// Steps 3 to 9 of the creation, on five open sidecars.
VMIOF_Status fill_sidecars(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info, VMIOF_HeapHandle heap,
                           VMIOF_SidecarHandle sidecar_hdl[ZU_N_SIDECARS], char *conf_path, bool *imported,
                           zu_conf_file_id *conf_id)
{
   // The buffer is the full ZU_SIDECAR_HDR_SIZE block, zero-filled, so the bytes after the
   // ZU_SIDECAR record are written as zeros.
   auto *hdr = static_cast<ZU_SIDECAR *>(heap_buffer(heap, ZU_SIDECAR_HDR_SIZE, 0));
   if (hdr == nullptr) {
      ZU_LOG_ERR("Could not allocate sidecar structure from heap.");
      return VMIOF_NO_MEMORY;
   }
   hdr->disk_type = ZU_SIDECAR_DISK_TYPE_UNKNOWN;
   memcpy(hdr->magic, ZU_SIDECAR_MAGIC, sizeof ZU_SIDECAR_MAGIC);

   // The first link name is the disk's path; a disk without links has no path and fails the attach
   // below.
   const char *path = info->numLinks > 0 && info->linkNames != nullptr && info->linkNames[0] != nullptr
                         ? info->linkNames[0]
                         : nullptr;
   // The limit leaves room for the NUL in the ZU_SIDECAR_PATH_LEN bytes: a 4095-character path
   // passes and is copied as 4096 bytes, while one of 4096 characters fails.
   if (path == nullptr || strlen(path) >= ZU_SIDECAR_PATH_LEN - 1) {
      ZU_LOG_ERR("VMDK pathname %s is too long. Failing attach.", path != nullptr ? path : "(none)");
      VMIOF_HeapFree(heap, hdr);
      return VMIOF_FAILURE;
   }
   memcpy(hdr->vmdk_path, path, strlen(path) + 1);

   VMIOF_UUID disk_uuid;
   if (VMIOF_DiskUuidGet(disk, &disk_uuid) != VMIOF_SUCCESS) {
      ZU_LOG_ERR("Failed to get UUID of the VMDK");
      VMIOF_HeapFree(heap, hdr);
      return VMIOF_FAILURE;
   }
   memcpy(hdr->disk_uuid, disk_uuid.bytes, sizeof hdr->disk_uuid);
   hdr->event = ZU_EVENT_NONE;
   hdr->capacity = info->capacity;

   VMIOF_UUID vm_uuid;
   // Without the VM's uuid the attach still goes on: the configuration is not imported, imported
   // stays false, and ZU_FEATURE_NEW_SIDECAR is not set.
   if (VMIOF_VmUuidGet(&vm_uuid) != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: Failed to get VM UUID so not populating configuration in sidecar",
                 static_cast<void *>(disk));
   } else {
      // disk_type and feature_flags go through locals into the import and come back from it.
      hdr->disk_type = ZU_SIDECAR_DISK_TYPE_UNKNOWN;
      int8_t disk_type = hdr->disk_type;
      uint8_t flags = hdr->feature_flags;
      *imported = zu_fill_vmdk_conf(disk, &hdr->vmdk_conf, vm_uuid.bytes, disk_uuid.bytes, conf_path,
                                    &disk_type, &flags, conf_id) == 0;
      hdr->disk_type = disk_type;
      // The new-sidecar bit is added to whatever flags the import returned, so the first sync
      // start after creation is a full one.
      hdr->feature_flags = static_cast<uint8_t>(flags | ZU_FEATURE_NEW_SIDECAR);
   }
   ZU_LOG_INFO("Writing header to sidecar");
   // Each of the five sidecars gets the same header at offset 0, and the first failing write ends
   // the creation with its status.
   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      const VMIOF_Status st = VMIOF_DiskSidecarWrite(sidecar_hdl[i], hdr, ZU_SIDECAR_HDR_SIZE, 0);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("Writing initial sidecar#%d failed (%d)", i + 1, st);
         VMIOF_HeapFree(heap, hdr);
         return st;
      }
      ZU_LOG_INFO("Initial sidecar#%d written", i + 1);
   }
   VMIOF_HeapFree(heap, hdr);

   // One zeroed table buffer serves all five sidecars and is freed on every path out of the loop.
   auto *table = static_cast<ZU_DRL_TABLE *>(heap_buffer(heap, ZU_DRL_TABLE_SIZE, 0));
   if (table == nullptr) {
      ZU_LOG_ERR("Failed to allocate DRL table from heap");
      return VMIOF_NO_MEMORY;
   }
   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      const VMIOF_Status st = zu_dbdrl_init_drl_table(table, sidecar_hdl[i]);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("Failed to write DRL table in sidecar#%d with error (%d)", i + 1, st);
         VMIOF_HeapFree(heap, table);
         return st;
      }
   }
   VMIOF_HeapFree(heap, table);

   // The maps are zeroed through a log record that only names the sidecars.
   zu_drl_t maps;
   memset(&maps, 0, sizeof maps);
   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      maps.drl_disk[i] = sidecar_hdl[i];
   }
   maps.src_active_map_idx = ZU_SRC_MAP_A;
   maps.tgt_active_map_idx = ZU_TGT_MAP_A;
   // The map size follows the disk's capacity, counted in chunks of ZU_DRL_CHUNK_SIZE starting at
   // ZU_DRL_MAP_OFF.
   maps.n_chunks = SVD_NUM_CHUNKS(info->capacity);
   maps.n_chunk_size = ZU_DRL_CHUNK_SIZE;
   maps.n_map_off = ZU_DRL_MAP_OFF;
   // A nonzero result of the map initialisation is returned as the status, so the caller removes
   // all five sidecars.
   const int st = zu_dbdrl_init_map(heap, &maps);
   if (st != 0) {
      return st;
   }
   ZU_LOG_INFO("Initialized DRL maps in all sidecars");
   return VMIOF_SUCCESS;
}

} // namespace

VMIOF_Status zu_create_sidecar(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info, VMIOF_HeapHandle heap,
                               VMIOF_SidecarHandle sidecar_hdl[ZU_N_SIDECARS])
{
   // One size, derived from the capacity, is used for all five sidecars.
   const uint64_t size = MY_SIDECAR_SIZE(info->capacity);
   ZU_LOG_INFO("handle %p: called", static_cast<void *>(disk));
   ZU_LOG_INFO("Creating sidecars of size %llu", static_cast<ull>(size));
   ZU_LOG_INFO("sizeof ZU_SIDECAR %d", static_cast<int>(sizeof(ZU_SIDECAR)));
   ZU_LOG_INFO("sizeof zu_vmdk_conf %d", static_cast<int>(sizeof(zu_vmdk_conf)));
   ZU_LOG_INFO("SIDECAR_HEADER_SIZE %d", static_cast<int>(SIDECAR_HEADER_SIZE));

   VMIOF_Status st = VMIOF_SUCCESS;
   // Creation stops at the first failing key. For example, if key 3 fails, handles 1 and 2 are
   // open and handle 3 is null, and later entries are not touched.
   for (int key = 1; key <= ZU_N_SIDECARS && st == VMIOF_SUCCESS; key++) {
      st = create_one(disk, key, size, &sidecar_hdl[key - 1], false);
   }
   // conf_path stays empty unless the import finds a file; it is used only when imported is true.
   char conf_path[ZU_IMPORT_PATH_MAX] = "";
   bool imported = false;
   // Held open across the sidecars' writes up to the removal (closed on
   // every return): a file written under the name meanwhile then never
   // passes for the one imported.
   zu_conf_file_id conf_id;
   if (st == VMIOF_SUCCESS) {
      st = fill_sidecars(disk, info, heap, sidecar_hdl, conf_path, &imported, &conf_id);
   }
   if (st != VMIOF_SUCCESS) {
      // The loop stops at the first null handle, which is the key that failed. After a failure in
      // fill_sidecars all five handles are set, so all five are removed.
      for (int key = 1; key <= ZU_N_SIDECARS && sidecar_hdl[key - 1] != nullptr; key++) {
         remove_one(disk, key, &sidecar_hdl[key - 1]);
      }
      ZU_LOG_ERR("handle %p: returning err %d", static_cast<void *>(disk), st);
      return st;
   }
   // The configuration now lives in the header.
   if (imported) {
      // The file is removed only after every write has succeeded, so a failed attach leaves the
      // configuration file in place.
      zu_remove_vmdk_conf_file(disk, conf_path, conf_id);
   }
   ZU_LOG_INFO("handle %p: returning SUCCESS", static_cast<void *>(disk));
   return VMIOF_SUCCESS;
}

namespace {

// The sidecars the upgrade adds: keys 3 to 5, map indexes 2 to 4.
constexpr int kFirstNew = 2;
// With five sidecars this is 3: keys 3, 4 and 5 go into created[0..2].
constexpr int kNew = ZU_N_SIDECARS - kFirstNew;

// Header and table into the new sidecars, then key 5's map all ones.
VMIOF_Status init_new_sidecars(zu_instance_id_t *p_id, VMIOF_SidecarHandle created[kNew])
{
   // The header and table are copied into each new sidecar in turn; the first failure stops the
   // loop with its status.
   void *h = static_cast<void *>(p_id->disk_handle);
   VMIOF_HeapHandle heap = p_id->heap;
   zu_drl_t *drl = zu_svd_drl(p_id->p_svd_ctxt);
   auto *table = static_cast<ZU_DRL_TABLE *>(heap_buffer(heap, ZU_DRL_TABLE_SIZE, 0));
   if (table == nullptr) {
      ZU_LOG_ERR("handle %p: Failed to allocate DRL table from heap", h);
      return VMIOF_NO_MEMORY;
   }
   VMIOF_Status st = VMIOF_SUCCESS;
   for (int i = 0; i < kNew && st == VMIOF_SUCCESS; i++) {
      const int idx = kFirstNew + i;
      // A mutex is taken only when the dirty-region log is loaded, so that these writes do not
      // interleave with the log's writes to the same index.
      pthread_mutex_t *mutex = drl != nullptr ? &drl->drl_disk_mutex[idx] : nullptr;
      {
         // A copy of the live header, which other threads change meanwhile.
         const ZuSidecarHdrLock lock(p_id);
         st = zu_disksidecar_write(created[i], p_id->sidecar_hdr, ZU_SIDECAR_HDR_SIZE, 0, mutex);
      }
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("handle %p: failed to write hdr in sidecar %d res %d", h, idx, st);
         break;
      }
      // A loaded log's in-core table is copied so the new sidecars agree with keys 1 and 2;
      // without a loaded log an empty table is written.
      if (p_id->p_drltbl != nullptr) {
         st = zu_dbdrl_flush_drl_table(p_id->p_drltbl, created[i], heap, mutex);
      } else {
         st = zu_dbdrl_init_drl_table(table, created[i]);
         ZU_LOG_INFO("handle %p: init drltbl to sidecar %d res %d", h, idx, st);
      }
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("handle %p: failed to write drl hdr in sidecar %d res %d", h, idx, st);
      }
   }
   // The table buffer is freed before an error return as well as on success.
   VMIOF_HeapFree(heap, table);
   if (st != VMIOF_SUCCESS) {
      return st;
   }

   // The passive target map of an upgraded disk marks the whole disk dirty.
   void *ones = heap_buffer(heap, ZU_DRL_CHUNK_SIZE, 0xFF);
   if (ones == nullptr) {
      ZU_LOG_ERR("handle %p: Failed to allocate chunk buf from heap", h);
      return VMIOF_NO_MEMORY;
   }
   // These writes to key 5 are guarded by the log's mutex at ZU_TGT_MAP_B.
   pthread_mutex_t *mutex = drl != nullptr ? &drl->drl_disk_mutex[ZU_TGT_MAP_B] : nullptr;
   uint64_t capacity;
   {
      const ZuSidecarHdrLock lock(p_id);
      // The capacity is read under the header mutex because grow can change it at the same time.
      capacity = p_id->sidecar_hdr->capacity;
   }
   const uint64_t n_chunks = SVD_NUM_CHUNKS(capacity);
   // Chunk k goes to ZU_DRL_MAP_OFF + k × ZU_DRL_CHUNK_SIZE; for example, chunk 2 starts two chunk
   // sizes past the map offset. The first failing write ends the loop.
   for (uint64_t k = 0; k < n_chunks && st == VMIOF_SUCCESS; k++) {
      st = zu_disksidecar_write(created[kNew - 1], ones, ZU_DRL_CHUNK_SIZE, ZU_DRL_MAP_OFF + k * ZU_DRL_CHUNK_SIZE,
                                mutex);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("handle %p: failed to set all bits in passive target sidecar", h);
      }
   }
   VMIOF_HeapFree(heap, ones);
   return st;
}

} // namespace

VMIOF_Status zu_create_additional_sidecars(zu_instance_id_t *p_id)
{
   VMIOF_DiskHandle disk = p_id->disk_handle;
   ZU_LOG_INFO("handle %p: creating additional sidecars", static_cast<void *>(disk));
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   // Without a disk context or a loaded header, nothing is created and no-op mode is requested.
   if (svd == nullptr || p_id->sidecar_hdr == nullptr) {
      ZU_LOG_ERR("p_id->p_svd_ctxt is NULL");
      ZU_REQUEST_NOOP(p_id);
      return VMIOF_FAILURE;
   }
   // The new sidecars are sized from the context's capacity, in the same way as those made at
   // attach.
   const uint64_t size = MY_SIDECAR_SIZE(svd->capacity);
   VMIOF_SidecarHandle created[kNew] = {};
   VMIOF_Status st = VMIOF_SUCCESS;
   for (int i = 0; i < kNew && st == VMIOF_SUCCESS; i++) {
      // Key kFirstNew + i + 1 gives keys 3, 4 and 5 for i = 0, 1, 2.
      st = create_one(disk, kFirstNew + i + 1, size, &created[i], true);
   }
   if (st == VMIOF_SUCCESS) {
      st = init_new_sidecars(p_id, created);
   }
   if (st != VMIOF_SUCCESS) {
      // What this call created goes again, so no handle outlives it.
      for (int i = 0; i < kNew; i++) {
         // A failure can come after only some keys were created, so each handle is checked before
         // it is removed.
         if (created[i] != nullptr) {
            remove_one(disk, kFirstNew + i + 1, &created[i]);
         }
      }
      ZU_REQUEST_NOOP(p_id);
      return st;
   }
   // The new handles go into the instance and the log only after everything has succeeded, each
   // under its own sidecar mutex, so log writers never see a half-built sidecar.
   zu_drl_t *drl = zu_svd_drl(svd);
   for (int i = 0; i < kNew; i++) {
      const int idx = kFirstNew + i;
      p_id->sidecar_hdl[idx] = created[i];
      if (drl != nullptr) {
         pthread_mutex_lock(&drl->drl_disk_mutex[idx]);
         drl->drl_disk[idx] = created[i];
         pthread_mutex_unlock(&drl->drl_disk_mutex[idx]);
      }
   }
   // n_scars is raised last, once every handle is in place.
   p_id->n_scars = ZU_N_SIDECARS;
   ZU_LOG_INFO("handle %p: Successfully created additional sidecars, nscars = %d", static_cast<void *>(disk),
               p_id->n_scars);
   return VMIOF_SUCCESS;
}
