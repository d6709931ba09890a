// The filter's half of the LI handshake: HELLO_LI, the configuration when the
// sidecar holds none, the VM and size checks, the pending tasks, the connect
// request, the segment and the acknowledgement.  Runs on the connection
// worker with conn_mutex held; every exchange is blocking with a budget of
// ZU_LI_HANDSHAKE_TIMEOUT seconds and stops when a disconnect waits.
#include <strings.h>

#include <cstring>

#include "common/config/cg_text.h"
#include "common/config/vmdk_files.h"
#include "common/debug.h"
#include "common/network/li_proto.h"
#include "common/shmem/shm_ref.h"
#include "common/uuid.h"
#include "filter/daemon_conn.h"
#include "filter/noop_mode.h"
#include "filter/sidecar_hdr.h"
#include "filter/test_hooks.h"
#include "filter/vmdk_conf_import.h"

namespace {

using ull = unsigned long long;

// Text forms of the VM's uuid (from the CG context) and the disk's uuid (from the SVD context),
// filled once at the start of the handshake and used in the logs, the configuration request and
// the VM check.
struct Ids {
   char vm[ZU_UUID_STR_LEN];
   char vmdk[ZU_UUID_STR_LEN];
};

// The abort check of the handshake's transfers: a handshake cut short is
// dropped whole, so the grace that lets a busy daemon finish a runtime
// message buys nothing here, and a stun, close or PREPARE that waits for the
// attempt ends it at the first try that moves nothing.
int handshake_abort(void *arg)
{
   // Any of the three conditions the check covers (a waiting disconnect, a close for business or a
   // queued event pause) gives the same immediate abort; 0 lets the transfer go on.
   return ZU_IS_LI_DISCONNET_WAITING(arg) != 0 ? ZU_XFER_ABORT_NOW : 0;
}

// Blocking send of the whole buffer on daemon_sockfd within ZU_LI_HANDSHAKE_TIMEOUT seconds; len
// is narrowed to int32_t, so a handshake record must stay below 2^31 bytes.
int send_all(zu_instance_id_t *p_id, const void *buf, size_t len)
{
   return zu_send_msg_timeout(p_id->p_svd_ctxt->daemon_sockfd, buf, static_cast<int32_t>(len), 1,
                              ZU_LI_HANDSHAKE_TIMEOUT, handshake_abort, p_id);
}

// Sends a request of type word with its record, under the same budget and abort check; every
// caller here maps any non-zero result to ZU_CONN_RETRY.
int send_req(zu_instance_id_t *p_id, uint32_t word, const void *rec, size_t len)
{
   return zu_li_send_request(p_id->p_svd_ctxt->daemon_sockfd, word, rec, static_cast<uint32_t>(len), 1,
                             ZU_LI_HANDSHAKE_TIMEOUT, handshake_abort, p_id);
}

// Blocking receive of exactly len bytes under the handshake budget and abort check.
int recv_all(zu_instance_id_t *p_id, void *buf, size_t len)
{
   return zu_recv_msg_timeout(p_id->p_svd_ctxt->daemon_sockfd, buf, static_cast<int32_t>(len), 1,
                              ZU_LI_HANDSHAKE_TIMEOUT, handshake_abort, p_id);
}

// True only while the test hook file exists; callers turn true into result 11, so the disk stays
// paused rather than retrying or being set to NOOP mode.
bool cert_mode(zu_instance_id_t *p_id)
{
   if (!zu_test_hook_present(ZU_HOOK_CERT_MODE)) {
      return false;
   }
   ZU_LOG_INFO("handle %p: in cert mode, so moving to paused state for this LI",
               static_cast<void *>(p_id->disk_handle));
   return true;
}

// Step 2: the configuration from the daemon.  0, 1 or 11.
int get_conf(zu_instance_id_t *p_id, const Ids &ids)
{
   // The same disk handle is printed in every log line, so the lines of one disk's attempts can be
   // matched.
   void *h = static_cast<void *>(p_id->disk_handle);
   ZU_LOG_INFO("handle %p: VMDK is without ZUV configuration, checking with daemon for configuration. vm_uuid %s, "
               "vmdk_uuid %s, active_conf_ver %d",
               h, ids.vm, ids.vmdk, static_cast<int>(p_id->sidecar_hdr->vmdk_conf.version));
   zu_li_conf_req_t req = {};
   req.vm_uuid = p_id->p_cg_ctxt->vm_uuid;
   req.vmdk_uuid = p_id->p_svd_ctxt->disk_uuid;
   if (send_req(p_id, ZU_LI_REQ_CONF, &req, sizeof req) != 0) {
      ZU_LOG_ERR("handle %p: failed to send conf req type to daemon", h);
      return ZU_CONN_RETRY;
   }
   zu_li_conf_resp_t resp;
   memset(&resp, 0, sizeof resp);
   resp.disk_type = -1;
   if (recv_all(p_id, &resp, sizeof resp) != 0) {
      ZU_LOG_ERR("handle %p: failed to get ZUV configuration from daemon", h);
      return ZU_CONN_RETRY;
   }
   // The response's texts go through zu_li_conf_resp_end_texts before any of them are printed with
   // %s or copied below.
   zu_li_conf_resp_end_texts(&resp);
   // With no valid configuration the attempt ends with 1, so it is tried again in 60 s, unless
   // cert mode turns it into 11.
   if (resp.status != ZU_LI_CONF_OK) {
      if (cert_mode(p_id)) {
         return 11;
      }
      ZU_LOG_ERR("handle %p: Couldn't find the valid ZUV configuration for this VMDK (vm_uuid %s, vmdk_uuid %s), will "
                 "retry later...",
                 h, ids.vm, ids.vmdk);
      return ZU_CONN_RETRY;
   }
   const zu_vmdk_conf &c = resp.conf;
   ZU_LOG_INFO("handle %p: Got ZUV configuration from daemon, persisting it in active and sync sidecars =>", h);
   ZU_LOG_INFO("version: %u", c.version);
   ZU_LOG_INFO("cg_uuid: %s", c.cg_uuid);
   ZU_LOG_INFO("vm_uuid: %s", c.vm_uuid);
   ZU_LOG_INFO("ncpus: %u", c.ncpus);
   ZU_LOG_INFO("memory: %u", c.memory);
   ZU_LOG_INFO("gw_ip: %s", c.gw_ip);
   ZU_LOG_INFO("gw_port: %u", c.gw_port);
   ZU_LOG_INFO("n_rus: %u", c.n_rus);
   ZU_LOG_INFO("ru_uuid: %s", c.ru_uuid);
   ZU_LOG_INFO("vmdk_uuid: %s", c.vmdk_uuid);
   ZU_LOG_INFO("vmdk_size: %llu", static_cast<ull>(c.vmdk_size));
   ZU_LOG_INFO("disk_type: %d", static_cast<int>(resp.disk_type));
   bool handover = false;
   // The daemon's feature bits are OR'd into the sidecar's, so bits already set are never cleared;
   // handover is read from the merged flags, so a bit set before this reply also counts.
   const VMIOF_Status st = zu_sidecar_hdr_update(p_id, [&](ZU_SIDECAR &hdr) {
      memcpy(&hdr.vmdk_conf, &resp.conf, sizeof hdr.vmdk_conf);
      hdr.disk_type = resp.disk_type;
      hdr.feature_flags |= resp.feature_support;
      handover = (hdr.feature_flags & ZU_FEATURE_CONF_HANDOVER) != 0;
   });
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: failed to persist the ZUV configuration in active sidecar, ret %d", h, st);
      return ZU_CONN_RETRY;
   }
   // With handover, the just-received configuration is passed to zu_remove_vmdk_conf_file_holding;
   // a failure to find the file's path is only logged, and the step still returns 0.
   if (handover) {
      char path[ZU_VMDK_CONF_PATH_MAX];
      const int r = zu_get_vmdk_config_file(ids.vm, ids.vmdk, path);
      if (r != 0) {
         ZU_LOG_ERR("handle %p: failed to fetch config file. err %d", h, r);
      } else {
         zu_remove_vmdk_conf_file_holding(p_id->disk_handle, path, ids.vmdk, resp.conf, resp.disk_type,
                                          resp.feature_support);
      }
   }
   return 0;
}

// Step 5: the unit count and gateway address changed while the LI was away.
// 0 or 1.
int pending_tasks(zu_instance_id_t *p_id)
{
   void *h = static_cast<void *>(p_id->disk_handle);
   ZU_SIDECAR *hdr = p_id->sidecar_hdr;
   zu_vmdk_conf &conf = hdr->vmdk_conf;
   ZU_LOG_INFO("handle %p: request and update RU count:%d from daemon for CG: %s.", h, static_cast<int>(conf.n_rus),
               conf.cg_uuid);
   zu_li_pending_task_req_t req = {};
   zu_string_to_uuid(conf.vm_uuid, &req.vm_uuid);
   zu_string_to_uuid(conf.cg_uuid, &req.cg_uuid);
   if (send_req(p_id, ZU_LI_REQ_PENDING_TASK, &req, sizeof req) != 0) {
      ZU_LOG_ERR("handle %p: failed to send RU count req type to daemon", h);
      return ZU_CONN_RETRY;
   }
   zu_li_pending_task_resp_t resp;
   memset(&resp, 0, sizeof resp);
   // A ru_count of -1 means the count is left alone (see the check below), so the preset matches
   // that meaning.
   resp.ru_count = -1;
   if (recv_all(p_id, &resp, sizeof resp) != 0) {
      ZU_LOG_ERR("handle %p: failed to get RU count from daemon", h);
      return ZU_CONN_RETRY;
   }
   zu_li_pending_task_resp_end_texts(&resp);
   // Any status other than ZU_LI_TASK_FOUND means nothing to apply: 0, and no sidecar write.
   if (resp.status != ZU_LI_TASK_FOUND) {
      return 0;
   }
   // The header lock is held through the compare, the update and zu_sidecar_hdr_write_locked, so
   // the write sees both changes together.
   const ZuSidecarHdrLock lock(p_id);
   bool changed = false;
   // Example: n_rus 3 and ru_count 4 sets n_rus to 4 and marks a change; ru_count -1 or 3 keeps 3.
   if (resp.ru_count != -1 && static_cast<uint32_t>(resp.ru_count) != conf.n_rus) {
      ZU_LOG_INFO("Updating RU count from %d to %d", static_cast<int>(conf.n_rus), resp.ru_count);
      conf.n_rus = static_cast<uint32_t>(resp.ru_count);
      changed = true;
   } else {
      ZU_LOG_INFO("Same RU count: %d found, skipping RU count update", static_cast<int>(conf.n_rus));
   }
   static_assert(sizeof resp.gw_ip == sizeof conf.gw_ip);
   // The addresses are compared as raw bytes over the whole array, so a difference after the
   // terminator also counts as a change and causes a write.
   if (memcmp(resp.gw_ip, conf.gw_ip, sizeof conf.gw_ip) != 0) {
      ZU_LOG_INFO("Updating GW IP %s with new GW IP %s", conf.gw_ip, resp.gw_ip);
      memcpy(conf.gw_ip, resp.gw_ip, sizeof conf.gw_ip);
      changed = true;
   } else {
      ZU_LOG_INFO("Same GW IP %s found, skipping GW IP update", conf.gw_ip);
   }
   if (!changed) {
      return 0;
   }
   // Must run with the lock above held; a failed write ends the attempt with 1.
   const VMIOF_Status st = zu_sidecar_hdr_write_locked(p_id);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: failed to persist the ZUV configuration in active sidecar, ret %d", h, st);
      return ZU_CONN_RETRY;
   }
   ZU_LOG_INFO("Update sidecar successful, current RU count %d, Gateway IP: %s", static_cast<int>(conf.n_rus),
               conf.gw_ip);
   return 0;
}

// Step 6: the connect request.
void build_connect_req(zu_instance_id_t *p_id, zu_li_connect_req_t *req)
{
   void *h = static_cast<void *>(p_id->disk_handle);
   // The path and the flags change with the disk events and the daemon link.
   const ZuSidecarHdrLock lock(p_id);
   ZU_SIDECAR *hdr = p_id->sidecar_hdr;
   const zu_vmdk_conf &conf = hdr->vmdk_conf;
   // Zeroed first, so fields not set below, and the bytes after each copied text, go out as 0.
   memset(req, 0, sizeof *req);
   req->li_mode = zu_is_li_mode_noop(p_id->disk_handle) ? LI_NOOP : LI_HEALTHY;
   zu_string_to_uuid(conf.cg_uuid, &req->cg_uuid);
   zu_string_to_uuid(conf.vm_uuid, &req->vm_uuid);
   zu_string_to_uuid(conf.ru_uuid, &req->ru_uuid);
   zu_string_to_uuid(conf.vmdk_uuid, &req->vmdk_uuid);
   static_assert(sizeof req->gw_ip == sizeof conf.gw_ip);
   memcpy(req->gw_ip, conf.gw_ip, sizeof req->gw_ip);
   // Forces a terminator even when the configured address fills the whole array.
   req->gw_ip[sizeof req->gw_ip - 1] = '\0';
   req->gw_port = conf.gw_port;
   req->n_rus = conf.n_rus;
   req->vmdk_size = conf.vmdk_size;
   // At most size-1 bytes are copied; e.g. with a 256-byte field a longer path is cut to 255 bytes
   // plus the terminator.
   const size_t path_len = strnlen(hdr->vmdk_path, sizeof req->vmdk_filepath - 1);
   memcpy(req->vmdk_filepath, hdr->vmdk_path, path_len);
   req->vmdk_filepath[path_len] = '\0';
   req->tls_enabled = (hdr->feature_flags & ZU_FEATURE_TLS) != 0 ? 1 : 0;
   ZU_LOG_INFO("handle %p: initiating handshake with daemon:", h);
   ZU_LOG_INFO("li_mode: %s", zu_li_mode_to_str(static_cast<int32_t>(req->li_mode)));
   ZU_LOG_INFO("cg_uuid: %s", conf.cg_uuid);
   ZU_LOG_INFO("vm_uuid: %s", conf.vm_uuid);
   ZU_LOG_INFO("gw_ip: %s", req->gw_ip);
   ZU_LOG_INFO("gw_port: %u", req->gw_port);
   ZU_LOG_INFO("n_rus: %u", req->n_rus);
   ZU_LOG_INFO("ru_uuid: %s", conf.ru_uuid);
   ZU_LOG_INFO("vmdk_uuid: %s", conf.vmdk_uuid);
   ZU_LOG_INFO("vmdk_size: %llu", static_cast<ull>(req->vmdk_size));
   ZU_LOG_INFO("vmdk_filepath: %s", req->vmdk_filepath);
   // The binary ids parsed here become the SVD's svd_id and the CG's cg_uuid while the header lock
   // is still held; they stay set even if the connect later fails.
   p_id->p_svd_ctxt->svd_id = req->ru_uuid;
   p_id->p_cg_ctxt->cg_uuid = req->cg_uuid;
}

} // namespace

// Runs the steps in order, and the first failure ends the attempt: send and receive failures give
// 1, a foreign VM or a size mismatch without handover gives 11 (after setting NOOP mode, except in
// cert mode). Only step 8 takes a resource, and it is released again if the acknowledgement fails.
int zu_handshake_with_daemon(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   ZU_SIDECAR *hdr = p_id->sidecar_hdr;
   void *h = static_cast<void *>(p_id->disk_handle);
   // Ids come from the running VM's contexts, not from the sidecar, so step 3 compares the actual
   // VM with the configured one.
   Ids ids;
   zu_uuid_to_string(&p_id->p_cg_ctxt->vm_uuid, ids.vm);
   zu_uuid_to_string(&svd->disk_uuid, ids.vmdk);

   // 1. The connection type.
   const uint32_t hello = HELLO_LI;
   // HELLO_LI goes first and tells the daemon what kind of connection this is; nothing else is
   // sent before it.
   if (send_all(p_id, &hello, sizeof hello) != 0) {
      ZU_LOG_ERR("handle %p: failed to send connection type to daemon, vm_uuid %s, vmdk_uuid %s", h, ids.vm,
                 ids.vmdk);
      return ZU_CONN_RETRY;
   }
   // 2. The configuration, when the sidecar holds none.
   if (hdr->vmdk_conf.version == 0) {
      const int r = get_conf(p_id, ids);
      if (r != 0) {
         return r;
      }
   }
   // conf refers into the shared sidecar header, so its texts are ended under the header lock.
   zu_vmdk_conf &conf = hdr->vmdk_conf;
   {
      const ZuSidecarHdrLock lock(p_id);
      zu_vmdk_conf_end_texts(&conf);
   }
   // 3. The disk must belong to this VM.
   if (strncasecmp(ids.vm, conf.vm_uuid, ZU_UUID_STR_LEN) != 0) {
      // In cert mode a foreign VM's disk stays paused (11) without being set to NOOP mode.
      if (cert_mode(p_id)) {
         return 11;
      }
      {
         const ZuSidecarHdrLock lock(p_id);
         ZU_LOG_ERR("handle %p: VMUUID mismatch, it seems VMDK of different VM attached to this VM, moving it to "
                    "NOOP mode. current vm_uuid %s, vm_uuid from config %s, vmdk_uuid %s vmdk_path %s",
                    h, ids.vm, conf.vm_uuid, ids.vmdk, hdr->vmdk_path);
      }
      zu_set_li_mode_noop(p_id->disk_handle);
      return 11;
   }
   // 4. And have the configured size.
   if (svd->capacity != conf.vmdk_size) {
      // With handover, the configured size takes the current capacity in memory only, and the
      // attempt goes on.
      bool handover;
      {
         const ZuSidecarHdrLock lock(p_id);
         handover = (hdr->feature_flags & ZU_FEATURE_CONF_HANDOVER) != 0;
         if (handover) {
            conf.vmdk_size = svd->capacity;  // reaches the sidecar with the next header write
         }
      }
      // Without handover a size mismatch, e.g. a capacity of 10 GiB against 8 GiB configured, sets
      // NOOP mode and stops retries with 11.
      if (!handover) {
         ZU_LOG_ERR("handle %p: vmdk size mismatch, current sz: %lu sz from config: %lu, moving it to NOOP mode. "
                    "vm_uuid %s, vmdk_uuid %s",
                    h, static_cast<unsigned long>(svd->capacity), static_cast<unsigned long>(conf.vmdk_size), ids.vm,
                    ids.vmdk);
         zu_set_li_mode_noop(p_id->disk_handle);
         return 11;
      }
   }
   // 5. Pending tasks.
   int r = pending_tasks(p_id);
   if (r != 0) {
      return r;
   }
   // 6. The connect request and its reply.
   zu_li_connect_req_t req;
   // build_connect_req takes the header lock itself, so none is held here.
   build_connect_req(p_id, &req);
   if (send_req(p_id, ZU_LI_REQ_CONNECT, &req, sizeof req) != 0) {
      ZU_LOG_ERR("handle %p: failed to send connect request to daemon", h);
      return ZU_CONN_RETRY;
   }
   zu_li_connect_resp_t resp = {};
   if (recv_all(p_id, &resp, sizeof resp) != 0) {
      ZU_LOG_ERR("handle %p: failed to recv connect response from daemon", h);
      return ZU_CONN_RETRY;
   }
   // 7. The disk's slot.
   std::atomic_ref<int32_t>(p_id->svd_ndx).store(resp.svd_ndx, std::memory_order_relaxed);
   // The slot index received in step 7 is logged together with the ids the daemon matched.
   ZU_LOG_INFO("handle %p: svd_ndx %d, cgid %s, ruid %s, shm_key %d", h, resp.svd_ndx, conf.cg_uuid, conf.ru_uuid,
               resp.shm_key);
   // 8. The segment: created, or the process's own referenced once more.
   uint64_t shm_sz = 0;
   // A segment is set up only in healthy mode with a key other than -1; otherwise shm_sz stays 0
   // and the acknowledgement reports 0.
   if (req.li_mode == LI_HEALTHY && resp.shm_key != -1) {
      if (zu_ref_shared_mem(resp.shm_key, &shm_sz, conf.memory) != 0) {
         ZU_LOG_ERR("handle %p: failed to set up shared memory of key %d", h, resp.shm_key);
         return ZU_CONN_RETRY;
      }
      // Records the reference so that a disconnect, or a failed acknowledgement below, can drop
      // it.
      svd->is_shm_referenced = 1;
   } else {
      ZU_LOG_INFO("handle %p: Skipping shared memory setup", h);
   }
   // 9. The acknowledgement.
   ZU_LOG_INFO("handle %p: svd_ndx %d, vm_ram_in_mb %u, shm_sz %zd", h, resp.svd_ndx, conf.memory,
               static_cast<ssize_t>(shm_sz));
   zu_li_connect_ack_t ack = {};
   ack.shm_sz = shm_sz;
   if (send_all(p_id, &ack, sizeof ack) != 0) {
      ZU_LOG_ERR("handle %p: failed to send connect ack to daemon", h);
      // Drops the reference taken in step 8, so this failure, like every other, leaves no segment
      // reference.
      if (svd->is_shm_referenced) {
         zu_unref_shared_mem();
         svd->is_shm_referenced = 0;
      }
      return ZU_CONN_RETRY;
   }
   // 0 tells the caller to go on to poll registration.
   ZU_LOG_INFO("handle %p: handshake with daemon successful", h);
   return 0;
}
