// The daemon's side of an LI's connection handshake.
#include "daemon/li/li_conn.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/config/cg_text.h"
#include "common/config/todo_file.h"
#include "common/config/vmdk_files.h"
#include "common/debug.h"
#include "common/network/li_proto.h"
#include "common/network/sock_xfer.h"
#include "common/shmem/keys_file.h"
#include "common/shmem/segment.h"
#include "common/uuid.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_worker.h"
#include "daemon/daemon.h"
#include "daemon/li/li_exchange.h"

std::atomic<uint32_t> zu_li_teardown_wait_ms{ZU_LI_TEARDOWN_WAIT_MS};

namespace {

// Every record of the exchange is moved whole within the LI's budget.
bool recv_rec(int fd, void *buf, size_t len, int *ret = nullptr)
{
   int r = zu_recv_msg_timeout(fd, buf, static_cast<int32_t>(len), 1, zu_li_peer_timeout_s,
                               nullptr, nullptr);
   if (ret != nullptr) {
      *ret = r;
   }
   return r == ZU_XFER_OK;
}

bool send_rec(int fd, const void *buf, size_t len)
{
   return zu_send_msg_timeout(fd, buf, static_cast<int32_t>(len), 1, zu_li_peer_timeout_s,
                              nullptr, nullptr) == ZU_XFER_OK;
}

struct id_text {
   char s[ZU_UUID_STR_LEN];
   explicit id_text(const zu_uuid_t &u) { zu_uuid_to_string(&u, s); }
};

// A configuration request.  True when the next request word follows.
bool serve_conf(int fd)
{
   zu_li_conf_req_t req;
   if (!recv_rec(fd, &req, sizeof req)) {
      ZU_LOG_ERR("failed to recv conf request from LI");
      return false;
   }
   id_text vm(req.vm_uuid);
   id_text vmdk(req.vmdk_uuid);
   ZU_LOG_INFO("received conf req from LI for vm_uuid %s, vmdk_uuid %s", vm.s, vmdk.s);

   zu_li_conf_resp_t resp;
   memset(&resp, 0, sizeof resp);
   uint8_t disk_type = ZU_DISK_TYPE_UNKNOWN;
   uint8_t feature = 0;
   int rc = zu_populate_vmdk_conf(&resp.conf, &disk_type, vmdk.s, vm.s, &feature);
   if (rc != 0) {
      rc = zu_populate_vmdk_conf_from_cg_conf(&resp.conf, &disk_type, vmdk.s, vm.s, &feature);
   }
   if (rc == 0) {
      resp.status = ZU_LI_CONF_OK;
      resp.disk_type = static_cast<int8_t>(disk_type);
      resp.feature_support = feature;
   } else {
      // Nothing but the status goes out.
      memset(&resp, 0, sizeof resp);
      resp.status = ZU_LI_CONF_NOT_FOUND;
   }
   if (!send_rec(fd, &resp, sizeof resp)) {
      ZU_LOG_ERR("failed to send ZUV configuration to LI, vm_uuid %s, vmdk_uuid %s", vm.s,
                 vmdk.s);
      return false;
   }
   return resp.status == ZU_LI_CONF_OK;
}

// What the VM's task file held for the CG when this connection's LI asked
// for its pending tasks.
struct task_seen {
   bool asked = false;
   char vm[ZU_UUID_STR_LEN] = {};
   char cg[ZU_UUID_STR_LEN] = {};
   int found = -1;  // zu_search_task_in_todofile's result
   int32_t count = -1;
   char gw_ip[ZU_LI_GW_IP_LEN] = {};

   void read()
   {
      count = -1;
      memset(gw_ip, 0, sizeof gw_ip);
      found = zu_search_task_in_todofile(vm, cg, gw_ip, &count);
   }
   // Whether the file holds another task now: a record appended since the
   // LI read its tasks, which its connect request therefore lacks.
   bool changed() const
   {
      task_seen now = *this;
      now.read();
      return now.found != found || now.count != count ||
             strncmp(now.gw_ip, gw_ip, sizeof gw_ip) != 0;
   }
};

// A pending-task request.  True when the next request word follows.
bool serve_pending_task(int fd, task_seen *seen)
{
   zu_li_pending_task_req_t req;
   if (!recv_rec(fd, &req, sizeof req)) {
      ZU_LOG_ERR("failed to recv pending task request from LI");
      return false;
   }
   id_text vm(req.vm_uuid);
   id_text cg_id(req.cg_uuid);
   ZU_LOG_INFO("received pending task req from LI for vm_uuid %s, cg_uuid %s", vm.s, cg_id.s);

   seen->asked = true;
   memcpy(seen->vm, vm.s, sizeof seen->vm);
   memcpy(seen->cg, cg_id.s, sizeof seen->cg);
   seen->read();

   zu_li_pending_task_resp_t resp;
   memset(&resp, 0, sizeof resp);
   {
      std::lock_guard<std::mutex> list(zu_cg_list_lock);
      zu_cg_t *cg = zu_find_cg_in_list(&req.vm_uuid, nullptr, nullptr);
      if (cg != nullptr && strcmp(cg->cg_uuid_str, cg_id.s) == 0) {
         zu_cg_mutex_guard lock(cg);
         // A CG on its way out takes no LI any more, and a change a request
         // made meanwhile went to the task file: that is what counts.
         if (cg->wg_state == ZU_WG_TOBE_DELETED) {
            ZU_LOG_INFO("CG:%s is being torn down, looking for the VM's tasks",
                        cg->cg_uuid_str);
         } else {
            resp.status = ZU_LI_TASK_FOUND;
            resp.ru_count = static_cast<int32_t>(cg->n_rus);
            memcpy(resp.gw_ip, cg->gw_config->gw_ip, sizeof resp.gw_ip);
            resp.gw_ip[sizeof resp.gw_ip - 1] = '\0';
            ZU_LOG_INFO("CG:%s found, count: %d, GW IP %s", cg->cg_uuid_str, resp.ru_count,
                        resp.gw_ip);
         }
      }
   }
   if (resp.status != ZU_LI_TASK_FOUND) {
      if (seen->found == 0) {
         resp.status = ZU_LI_TASK_FOUND;
         resp.ru_count = seen->count;
         memcpy(resp.gw_ip, seen->gw_ip, sizeof resp.gw_ip);
         resp.gw_ip[sizeof resp.gw_ip - 1] = '\0';
         ZU_LOG_INFO("pending task for update ru count and/or gw IP found in a todofile, count: "
                     "%d, GW IP: %s",
                     seen->count, resp.gw_ip);
      } else {
         ZU_LOG_INFO("No pending task, Config is valid");
      }
   }
   if (!send_rec(fd, &resp, sizeof resp)) {
      ZU_LOG_ERR("failed to send ZUV configuration to LI, vm_uuid %s, cg_uuid %s", vm.s,
                 cg_id.s);
      return false;
   }
   return true;
}

// Deletes the segment an LI may have made for a key recorded by this
// handshake, and the key's line when the segment is gone.
void drop_new_segment(const zu_cg_t *cg, int ndx, int32_t key, uint64_t sz, bool with_size,
                      int locked)
{
   int r = zu_mark_shared_mem_for_del_by_key(key, locked);
   if (r == 0 || r == 2) {
      zu_del_key_from_file(key, locked);
   } else if (with_size) {
      ZU_LOG_WARN("cg %s, svd_ndx %d: failed to mark shared mem (key = %d sz = %zd) as deleted. "
                  "It will be deleted later in timer context",
                  cg->cg_uuid_str, ndx, key, static_cast<ssize_t>(sz));
   } else {
      ZU_LOG_WARN("cg %s, svd_ndx %d: failed to mark shared mem (key %d) as deleted. It will be "
                  "deleted later in timer context",
                  cg->cg_uuid_str, ndx, key);
   }
}

// A segment size an LI acknowledges: the ring's layout needs room for the
// segment header and both rings, and no segment is larger than zu_max_shm_sz.
bool plausible_segment_size(uint64_t sz)
{
   return sz >= 4096 && sz <= zu_max_shm_sz;
}

// A new CG for the request with the disk in its first slot and its own work
// group, or null.  Nobody else sees it until it is listed.  A no-op LI's CG
// has no segment, so no key.
zu_cg_t *create_cg(const zu_li_connect_req_t &req, const char *cg_text, const char *vm_text,
                   int *slot)
{
   ZU_LOG_INFO("CG %s (vm_uuid %s) not found in the in-memory cg list, populating in-memory CG "
               "structure",
               cg_text, vm_text);
   zu_cg_t *cg = zu_populate_cg_common_configuration(
      zu_daemon_heap_handle, cg_text, &req.cg_uuid, &req.vm_uuid, req.gw_ip, req.gw_port,
      req.n_rus, req.tls_enabled);
   if (cg == nullptr) {
      return nullptr;
   }
   *slot = zu_populate_ru_configuration(cg, &req.ru_uuid, &req.vmdk_uuid, req.vmdk_size);
   if (*slot < 0) {
      ZU_LOG_ERR("Unexpected error, could not populate VMDK info for cg %s", cg->cg_uuid_str);
      zu_free_cg(cg);
      return nullptr;
   }
   ZU_LOG_INFO("Populated in-memory CG structure, cg %s, p_cg %p, svd_ndx %d", cg->cg_uuid_str,
               static_cast<void *>(cg), *slot);
   cg->wg_state = ZU_WG_INIT;
   if (req.li_mode == LI_NOOP) {
      cg->shm_key = -1;
   }
   VMIOF_Status st = VMIOF_WorkGroupAlloc(1, &cg->cg_wg);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_INFO("cg %s: failed to create cg worker work-group, status %d", cg->cg_uuid_str, st);
      cg->cg_wg = nullptr;
      zu_free_cg(cg);
      return nullptr;
   }
   return cg;
}

// Under cg_mutex: the slot of the disk in a CG that exists, taken now when
// the disk is new to it.  -1 to refuse.
int slot_in_existing_cg(zu_cg_t *cg, const zu_li_connect_req_t &req, int slot)
{
   if (slot < 0) {
      ZU_LOG_INFO("Found CG %s in the in-memory cg list, populating info related to this VMDK",
                  cg->cg_uuid_str);
      slot = zu_populate_ru_configuration(cg, &req.ru_uuid, &req.vmdk_uuid, req.vmdk_size);
      if (slot < 0) {
         ZU_LOG_WARN("Found CG %s in the in-memory cg list, but couldn't able to populate VMDK "
                     "info",
                     cg->cg_uuid_str);
         return -1;
      }
      ZU_LOG_INFO("Populated VMDK info in in-memory CG structure, cg %s, p_cg %p, svd_ndx %d",
                  cg->cg_uuid_str, static_cast<void *>(cg), slot);
      return slot;
   }
   const zu_ru_t *ru = cg->svd_ctxt[slot];
   // A larger size is a disk grown while the CG lived: its filter sends it
   // only when the CG allows a disk to change size (FEATURE_SUPPORT bit 1),
   // and it is adopted once the connection is taken (adopt_grown_size).
   if (req.vmdk_size < ru->svd_size) {
      ZU_LOG_ERR("Found CG %s in the in-memory cg list, there is a mismatch in VMDK size, old "
                 "size %llu, new size %llu",
                 cg->cg_uuid_str, static_cast<unsigned long long>(ru->svd_size),
                 static_cast<unsigned long long>(req.vmdk_size));
      return -1;
   }
   ZU_LOG_INFO("Found CG & VMDK info in the in-memory cg list, cg %s, p_cg %p, svd_ndx %d",
               cg->cg_uuid_str, static_cast<void *>(cg), slot);
   return slot;
}

// Under cg_mutex, for a connection the unit takes: a disk that grew while
// its CG lived keeps its slot with the new size, and the gateway link starts
// again if its handshake may have announced the old one.
void adopt_grown_size(zu_cg_t *cg, zu_ru_t *ru, uint64_t size)
{
   if (size <= ru->svd_size) {
      return;
   }
   ZU_LOG_INFO("cg %s, svd_ndx %d: VMDK size grew from %llu to %llu, the gateway link starts again "
               "to learn it",
               cg->cg_uuid_str, static_cast<int>(ru->svd_ndx),
               static_cast<unsigned long long>(ru->svd_size), static_cast<unsigned long long>(size));
   ru->svd_size = size;
   cg->gw_units_grew = 1;
}

// Under cg_mutex: whether the unit in `slot` takes a connection now.
bool slot_free(const zu_cg_t *cg, int slot)
{
   const zu_ru_t *ru = cg->svd_ctxt[slot];
   if (ru->li_conn_state == ZU_LI_CSTATE_READY2CONN && cg->wg_state != ZU_WG_TOBE_DELETED &&
       cg->wg_state != ZU_WG_DELETE) {
      return true;
   }
   ZU_LOG_INFO("cg %s, svd_ndx %d: rejecting the connection request from LI, li_conn_state %d, "
               "wg_state %d",
               cg->cg_uuid_str, slot, static_cast<int>(ru->li_conn_state),
               static_cast<int>(cg->wg_state));
   return false;
}

// Under cg_mutex: the unit takes the LI's socket.  A new connection counts as
// having acknowledged TRACK_ON: the LI starts out tracking.
void hand_over_locked(zu_cg_t *cg, int slot, int fd, uint32_t mode, bool created)
{
   if (created) {
      cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_ACKWAIT_TRACK_ON;
   }
   zu_ru_t *ru = cg->svd_ctxt[slot];
   ru->li_mode = mode;
   ru->li_sock = fd;
   ru->li_conn_state = ZU_LI_CSTATE_CONNECTED;
   ru->li_hshake_state = ZU_LI_HSTATE_ACKWAIT_TRACK_ON;
   zu_process_li_track_on_ack_locked(ru);
}

bool send_reply(int fd, const zu_cg_t *cg, int slot, int32_t key)
{
   zu_li_connect_resp_t resp = {slot, key};
   if (!send_rec(fd, &resp, sizeof resp)) {
      ZU_LOG_ERR("cg %s, svd_ndx %d: failed to send connection response to LI", cg->cg_uuid_str,
                 slot);
      return false;
   }
   return true;
}

bool recv_ack(int fd, const zu_cg_t *cg, int slot, zu_li_connect_ack_t *ack)
{
   if (!recv_rec(fd, ack, sizeof *ack)) {
      ZU_LOG_ERR("cg %s, svd_ndx %d: failed to recv connection ack from LI", cg->cg_uuid_str,
                 slot);
      return false;
   }
   ZU_LOG_INFO("cg %s, svd_ndx %d: handshake with LI response shm_sz = %zd", cg->cg_uuid_str,
               slot, static_cast<ssize_t>(ack->shm_sz));
   return true;
}

// The worker takes the unit over.
void wake_worker(zu_cg_t *cg, int slot)
{
   zu_cg_mutex_guard guard(cg);
   VMIOF_Status st = zu_wake_cg_worker(cg, 1);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_INFO("cg %s, svd_ndx %d: failed to add task to cg worker work-group, status %d",
                  cg->cg_uuid_str, slot, st);
   }
}

// The disk of a VM whose CG is listed (and held by the caller).  No lock is
// held while the LI answers, so a slow LI holds up neither the CG's worker
// nor the management requests; the slot is tested again when the answer is
// in, since the CG may have been torn down meanwhile.
bool join_listed_cg(int fd, const zu_li_connect_req_t &req, zu_cg_t *cg, int slot)
{
   int32_t key;
   {
      zu_cg_mutex_guard lock(cg);
      slot = slot_in_existing_cg(cg, req, slot);
      if (slot < 0 || !slot_free(cg, slot)) {
         return false;
      }
      key = cg->shm_key;
   }
   zu_li_connect_ack_t ack;
   if (!send_reply(fd, cg, slot, key) || !recv_ack(fd, cg, slot, &ack)) {
      return false;
   }
   {
      zu_cg_mutex_guard lock(cg);
      if (!slot_free(cg, slot)) {
         return false;
      }
      adopt_grown_size(cg, cg->svd_ctxt[slot], req.vmdk_size);
      hand_over_locked(cg, slot, fd, req.li_mode, false);
   }
   wake_worker(cg, slot);
   ZU_LOG_INFO("returning, SUCCESS");
   return true;
}

// The exchange of a new CG's first LI: the key is recorded, the reply sent,
// the acknowledgement read and the segment attached, then the CG takes the
// LI.  From recording a new key until the segment is attached the key is
// marked pending, which the sweep keeps, and the keys file lock is let go
// while the LI answers.  True once the unit has the socket; false with
// nothing left attached or recorded.
bool exchange_with_first_li(int fd, const zu_li_connect_req_t &req, zu_cg_t *cg, int slot)
{
   const int32_t key = cg->shm_key;  // fixed before the CG was listed
   std::unique_lock<std::mutex> keys(zu_shm_file_mut, std::defer_lock);
   bool recorded = false;
   if (req.li_mode != LI_NOOP) {
      ZU_LOG_INFO("cg %s: shared mem key created, shm_key = %d", cg->cg_uuid_str, key);
      keys.lock();
      if (zu_put_key_in_file(key, 1) == 17) {
         ZU_LOG_INFO("cg %s: shm_key %d is already in the keys file, closing the LI connection",
                     cg->cg_uuid_str, key);
         return false;
      }
      recorded = true;
      // Kept by the sweep until the segment is attached or dropped; the
      // mutex is not held while the LI answers: every CG's teardown takes it
      // (under the CG's mutex, which management requests take too).
      zu_keys_pending = {true, key};
      keys.unlock();
   }
   auto settled = [&] {
      // Under zu_shm_file_mut.
      zu_keys_pending = {false, 0};
   };

   if (!send_reply(fd, cg, slot, key)) {
      if (recorded) {
         keys.lock();
         settled();
         zu_del_key_from_file(key, 1);
      }
      return false;
   }
   zu_li_connect_ack_t ack;
   if (!recv_ack(fd, cg, slot, &ack)) {
      if (recorded) {
         keys.lock();
         settled();
         drop_new_segment(cg, slot, key, 0, false, 1);
      }
      return false;
   }
   zu_shm_meta_t *meta = nullptr;
   int shmid = -1;
   uint64_t sz = ack.shm_sz;
   if (recorded) {
      keys.lock();
      settled();
      if (!plausible_segment_size(sz) ||
          zu_setup_shared_mem(0, key, &meta, &shmid, &sz, 0, 1) != 0) {
         ZU_LOG_ERR("cg %s, svd_ndx %d: failed to setup shared memory, disconnecting connection "
                    "with LI",
                    cg->cg_uuid_str, slot);
         drop_new_segment(cg, slot, key, ack.shm_sz, true, 1);
         return false;
      }
      keys.unlock();
   }

   // The timer is added before the unit takes the socket: until the worker
   // is queued its ticks find nothing to wake.
   ZU_LOG_INFO("cg %s, svd_ndx %d: setting up timer to check IOs from LI", cg->cg_uuid_str, slot);
   VMIOF_TimerHandle timer = nullptr;
   if (VMIOF_TimerAdd(ZU_LI_IO_POLL_PERIOD_US, zu_li_io_poll_timer, cg, &timer) !=
       VMIOF_SUCCESS) {
      ZU_LOG_ERR("cg %s, svd_ndx %d: failed to setup timer for LI IO polling", cg->cg_uuid_str,
                 slot);
      if (meta != nullptr) {
         zu_detach_shared_mem(&meta);
         drop_new_segment(cg, slot, key, sz, true, 0);
      }
      return false;
   }
   zu_cg_mutex_guard lock(cg);
   if (recorded) {
      cg->shm_meta = meta;
      cg->shmid = shmid;
      cg->shm_sz = sz;
   }
   cg->li_io_poll_timer = timer;
   hand_over_locked(cg, slot, fd, req.li_mode, true);
   return true;
}

// The first disk of a VM without a CG.  The CG is listed, marked joining,
// before the exchange with its LI: a management request that looks for the
// VM's CG meanwhile finds it and waits for the join, instead of taking the
// VM for one without a CG (and writing a task that this LI has read too
// early to see).  No lock is held while the LI answers, and nothing but
// this handshake touches a joining CG.  A join that fails takes the CG off
// the list again.
bool join_new_cg(int fd, const zu_li_connect_req_t &req, const char *cg_text, const char *vm_text,
                 const task_seen &seen)
{
   int slot = -1;
   zu_cg_t *cg = create_cg(req, cg_text, vm_text, &slot);
   if (cg == nullptr) {
      return false;
   }
   zu_add_joining_cg_to_list(cg);
   // A task appended after this LI read its pending tasks, by a request that
   // did not yet see the CG listed: the LI is sent away to read it.
   bool joined = false;
   if (seen.asked && seen.changed()) {
      ZU_LOG_INFO("cg %s, svd_ndx %d: the VM's task file changed after the LI read its pending "
                  "tasks, rejecting the connection request from LI",
                  cg->cg_uuid_str, slot);
   } else {
      joined = exchange_with_first_li(fd, req, cg, slot);
   }
   // The worker is queued before the join ends: a request that waited for
   // the join may end the CG at once, and the search free it.
   if (joined) {
      wake_worker(cg, slot);
   }
   zu_end_cg_join(cg, joined);
   if (joined) {
      ZU_LOG_INFO("returning, SUCCESS");
   }
   return joined;
}

// Whether the CG (held by the caller) is on its way out: its last LI has
// gone and it is being torn down -- or every LI of it has closed its socket
// (the VM quit) while its worker waits on the gateway and has not read that
// yet, which the cut below ends.
bool leaving(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   return cg->wg_state == ZU_WG_TOBE_DELETED || zu_lis_gone_locked(cg);
}

// The VM's CG held, as a search finds it, and the disk's slot in it.  A CG
// whose teardown ended after the search found it is passed by, as the next
// search passes it by: its slots refuse every LI.  A quiet search logs
// nothing of its walk.
zu_cg_hold hold_vms_cg(const zu_li_connect_req_t &req, int *slot, bool quiet)
{
   for (;;) {
      *slot = -1;
      zu_cg_hold cg = quiet ? zu_hold_cg_in_list_quietly(&req.vm_uuid, &req.vmdk_uuid, slot)
                            : zu_hold_cg_in_list(&req.vm_uuid, &req.vmdk_uuid, slot);
      if (!cg) {
         return cg;
      }
      bool torn_down;
      {
         zu_cg_mutex_guard lock(cg.get());
         torn_down = cg.get()->wg_state == ZU_WG_DELETE;
      }
      if (!torn_down) {
         return cg;
      }
   }
}

// Whether the LI on fd has closed its end: a filter that gave up (a stun,
// a close, a PREPARE ends its attempt) closes the socket.
bool li_gone(int fd)
{
   struct pollfd pfd = {fd, POLLIN | POLLRDHUP, 0};
   return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A connection request, from its read until the unit takes the socket or
// it is turned away.
struct pending_li {
   int fd;
   zu_li_connect_req_t req;
   task_seen seen;
   bool waited = false;  // it has waited for the VM's old CG
   int64_t until_us = 0;  // monotonic clock: its wait ends then
   pending_li *next = nullptr;
};

enum class placed { taken, aside, refused };

// The LIs set aside, oldest first, and the timer that has them looked at
// again while there are any.  A request of a VM with an LI set aside waits
// behind it, so that the VM's disks are taken in the order they came.  Set
// aside and looked at again only on the connection work group; the stop and
// the timer take the list, the timer handle and the queued mark under
// aside_mu.
std::mutex aside_mu;
pending_li *aside_head = nullptr;
pending_li **aside_tail = &aside_head;
VMIOF_TimerHandle aside_timer = nullptr;
bool recheck_queued = false;

void recheck_aside(void *unused);

// The timer's tick: the LIs set aside are looked at on the connection work
// group, where handshakes run one at a time.  A failed queueing is tried
// again at the next tick.
void aside_tick(void *unused)
{
   (void)unused;
   std::lock_guard<std::mutex> lock(aside_mu);
   if (aside_head == nullptr || recheck_queued) {
      return;
   }
   // The stop removes this timer before it frees the work group.
   if (VMIOF_WorkQueue(zu_daemon_conn_wg, recheck_aside, nullptr) == VMIOF_SUCCESS) {
      recheck_queued = true;
   }
}

void say_turned_away_for_the_stop()
{
   ZU_LOG_INFO("the daemon is stopping, turning away the LI that waits for its VM's old CG");
}

// Appends li to the LIs set aside; false (li not taken) when the daemon is
// stopping or the timer cannot be had.
bool set_aside(pending_li *li)
{
   std::lock_guard<std::mutex> lock(aside_mu);
   // Read under aside_mu: a stop that cleared the mark first takes the list
   // after this, or this sees the mark clear.
   if (zu_daemon_started.load() == 0) {
      say_turned_away_for_the_stop();
      return false;
   }
   // Add takes no lock of ours and never waits for a tick.
   if (aside_timer == nullptr &&
       VMIOF_TimerAdd(ZU_LI_ASIDE_RECHECK_US, aside_tick, nullptr, &aside_timer) !=
          VMIOF_SUCCESS) {
      aside_timer = nullptr;
      ZU_LOG_ERR("failed to set up the timer of the LIs waiting for their VM's old CG");
      return false;
   }
   li->next = nullptr;
   *aside_tail = li;
   aside_tail = &li->next;
   return true;
}

bool vm_has_li_aside(const zu_uuid_t *vm)
{
   std::lock_guard<std::mutex> lock(aside_mu);
   for (const pending_li *li = aside_head; li != nullptr; li = li->next) {
      if (zu_uuid_cmp(&li->req.vm_uuid, vm) == 0) {
         return true;
      }
   }
   return false;
}

// The VM is back while its old CG may still send the ring's last records
// or wait for the flush marker's answer: that is dropped with the link.  The
// records are marked in the disks' dirty-region logs until a gateway has
// acknowledged them, so the new CG's sync sends them.  A link still being
// set up holds none of them yet.
void cut_old_drain(zu_cg_t *cg)
{
   switch (zu_cg_cut_drain(cg)) {
   case ZU_CG_CUT_LINK:
      ZU_LOG_WARN("cg %s: the VM started again while the CG's last records were still going "
                  "to the gateway, dropping them and the link",
                  cg->cg_uuid_str);
      break;
   case ZU_CG_CUT_SETTING_UP:
      ZU_LOG_WARN("cg %s: the VM started again while the CG's connection to the gateway was "
                  "still being set up, dropping that connection",
                  cg->cg_uuid_str);
      break;
   case ZU_CG_CUT_NONE:
      break;
   }
}

// Where an LI's connection request goes now: to the VM's CG, to a new CG,
// aside while the VM's old CG is torn down (or an earlier LI of the VM waits
// aside), or away.  Aside, the list owns li; otherwise the caller does, and
// the socket is the unit's once taken.
placed place(pending_li *li)
{
   const zu_li_connect_req_t &req = li->req;
   id_text cg_text(req.cg_uuid);
   id_text vm_text(req.vm_uuid);
   // The list lock is taken to find the CG and, later, to list a new one;
   // handshakes run one at a time, so no other CG of the VM appears between,
   // and the CG found is never one whose join is under way.
   const bool behind = vm_has_li_aside(&req.vm_uuid);
   int slot = -1;
   zu_cg_hold cg;
   // An LI set aside is looked at again every ZU_LI_ASIDE_RECHECK_US: its
   // searches say nothing that its first did not.
   if (!behind) {
      cg = hold_vms_cg(req, &slot, li->waited);
   }
   if (behind || (cg && leaving(cg.get()))) {
      if (li_gone(li->fd)) {
         ZU_LOG_INFO("cg %s: the LI closed its connection while it waited for the teardown",
                     cg_text.s);
         return placed::refused;
      }
      if (cg) {
         cut_old_drain(cg.get());
      }
      const int64_t now = zu_mono_now_us();
      if (!li->waited) {
         li->waited = true;
         const uint32_t wait_ms = zu_li_teardown_wait_ms.load();
         li->until_us = now + int64_t{wait_ms} * 1000;
         ZU_LOG_INFO("cg %s: the VM's CG is still being torn down, waiting up to %lld ms for it "
                     "before taking the LI",
                     cg_text.s, static_cast<long long>(wait_ms));
      }
      if (now < li->until_us) {
         return set_aside(li) ? placed::aside : placed::refused;
      }
      ZU_LOG_INFO("cg %s: the VM's CG is still being torn down, and the wait given to it has "
                  "run out",
                  cg_text.s);
      if (!cg) {
         return placed::refused;
      }
      // The slot test turns it away, naming the CG's state.
   } else if (li->waited) {
      ZU_LOG_INFO("cg %s: torn down, taking the LI", cg_text.s);
   }
   if (cg) {
      return join_listed_cg(li->fd, req, cg.get(), slot) ? placed::taken : placed::refused;
   }
   return join_new_cg(li->fd, req, cg_text.s, vm_text.s, li->seen) ? placed::taken
                                                                    : placed::refused;
}

// Settles li as place() found: a socket no unit took is closed.
void settle(pending_li *li, placed p)
{
   if (p == placed::aside) {
      return;
   }
   if (p == placed::refused) {
      close(li->fd);
      ZU_LOG_INFO("returning, ERROR");
   }
   delete li;
}

// Work item of the connection work group: the LIs set aside are looked at
// again, oldest first.  A stopping daemon builds no new CG for them.
void recheck_aside(void *unused)
{
   (void)unused;
   pending_li *list;
   {
      std::lock_guard<std::mutex> lock(aside_mu);
      list = aside_head;
      aside_head = nullptr;
      aside_tail = &aside_head;
      recheck_queued = false;
   }
   while (list != nullptr) {
      pending_li *li = list;
      list = li->next;
      li->next = nullptr;
      if (zu_daemon_started.load() == 0) {
         say_turned_away_for_the_stop();
         settle(li, placed::refused);
         continue;
      }
      settle(li, place(li));
   }
   // None left aside: the timer goes until one is set aside again.  Removal
   // waits for a running tick, which takes aside_mu: not held here.
   VMIOF_TimerHandle idle = nullptr;
   {
      std::lock_guard<std::mutex> lock(aside_mu);
      if (aside_head == nullptr) {
         idle = aside_timer;
         aside_timer = nullptr;
      }
   }
   if (idle != nullptr) {
      VMIOF_TimerRemove(idle);
   }
}

// A connection request.  The LI is read here; then placed as above.
placed serve_connect(int fd, const task_seen &seen)
{
   auto li = std::make_unique<pending_li>();
   li->fd = fd;
   li->seen = seen;
   zu_li_connect_req_t &req = li->req;
   if (!recv_rec(fd, &req, sizeof req)) {
      ZU_LOG_ERR("failed to recv connection request from LI");
      return placed::refused;
   }
   zu_li_connect_req_end_texts(&req);
   id_text cg_text(req.cg_uuid);
   id_text vm_text(req.vm_uuid);
   id_text ru_text(req.ru_uuid);
   id_text vmdk_text(req.vmdk_uuid);
   ZU_LOG_INFO("received connection handshake from LI with info =>\nli_mode: %s\ncg_uuid: "
               "%s\nvm_uuid: %s\ngw_ip: %s\ngw_port: %d\nn_rus: %d\nru_uuid: %s\nvmdk_uuid: "
               "%s\nvmdk_size: %llu\nvmdk_filepath: %s\n",
               zu_li_mode_to_str(static_cast<int32_t>(req.li_mode)), cg_text.s, vm_text.s,
               req.gw_ip, static_cast<int>(req.gw_port), static_cast<int>(req.n_rus), ru_text.s,
               vmdk_text.s, static_cast<unsigned long long>(req.vmdk_size), req.vmdk_filepath);
   // The count sizes the unit array of a new CG: never used outside 1..256.
   if (req.n_rus == 0 || req.n_rus > ZU_MAX_RUS) {
      ZU_LOG_ERR("invalid n_rus %u in connection request from LI, expected 1 to %d", req.n_rus,
                 ZU_MAX_RUS);
      return placed::refused;
   }
   const placed p = place(li.get());
   if (p == placed::aside) {
      li.release();
   }
   return p;
}

} // namespace

void zu_li_conn_handshake(void *sock)
{
   int fd = static_cast<int>(reinterpret_cast<intptr_t>(sock));
   ZU_LOG_INFO("LI sockfd %d", fd);
   int r = zu_set_socket_nonblocking(fd);
   if (r != 0) {
      ZU_LOG_ERR("failed to set O_NONBLOCK for LI socket fd %d, ret %d", fd, r);
   } else {
      // Request words come in the order conf, pending task, connect; the
      // first two are optional.
      int64_t last = -1;
      task_seen seen;
      for (;;) {
         uint32_t word = 0;
         if (!recv_rec(fd, &word, sizeof word, &r)) {
            ZU_LOG_ERR("failed to recv request type from LI, ret %d", r);
            break;
         }
         if (word > ZU_LI_REQ_CONNECT || static_cast<int64_t>(word) <= last) {
            ZU_LOG_ERR("invalid req_type %d received from LI, expected req type %d",
                       static_cast<int>(word), ZU_LI_REQ_CONNECT);
            break;
         }
         last = word;
         if (word == ZU_LI_REQ_CONF) {
            if (!serve_conf(fd)) {
               break;
            }
         } else if (word == ZU_LI_REQ_PENDING_TASK) {
            if (!serve_pending_task(fd, &seen)) {
               break;
            }
         } else {
            if (serve_connect(fd, seen) != placed::refused) {
               return;
            }
            break;
         }
      }
   }
   close(fd);
   ZU_LOG_INFO("returning, ERROR");
}

void zu_li_conn_stop(void)
{
   VMIOF_TimerHandle timer;
   pending_li *list;
   {
      std::lock_guard<std::mutex> lock(aside_mu);
      timer = aside_timer;
      aside_timer = nullptr;
      list = aside_head;
      aside_head = nullptr;
      aside_tail = &aside_head;
   }
   // A tick under way ends before this returns: none queues work on the
   // connection work group once it is drained.
   if (timer != nullptr) {
      VMIOF_TimerRemove(timer);
   }
   while (list != nullptr) {
      pending_li *li = list;
      list = li->next;
      say_turned_away_for_the_stop();
      settle(li, placed::refused);
   }
}
