// Writes the seed corpus of every fuzz target into <folder>/<target>/, each
// input made by the system's own writers: the demo's CG texts, the daemon's
// per-disk file, task file and state file writers, the stand-in's descriptor
// writer, the gateway message builders, the filter's ring producer, requests
// the real provider sends and answers the real daemon gives, the LI link as
// a real filter speaks it, and sidecars as attach and a session leave them.
// Only the log configuration and tunables files, which people write, are
// written here in the form their readers document.
//
//    build-fuzz/fuzz/fuzz_make_seeds fuzz/corpus
//
// Rerun it after a change of a format; the seeds are checked in.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/config/cg.h"
#include "common/config/cg_state_file.h"
#include "common/config/cg_text.h"
#include "common/config/todo_file.h"
#include "common/config/vmdk_files.h"
#include "common/network/li_proto.h"
#include "common/shmem/ring.h"
#include "common/shmem/segment.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "filter/dbdrl/drl_format.h"
#include "filter/sidecar_hdr.h"
#include "fuzz/support/daemon_host.h"
#include "fuzz/support/filter_host.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/ids.h"
#include "fuzz/support/peer_io.h"
#include "fuzz/support/texts.h"
#include "host/cimbroker_host.h"
#include "host/vmiof/descriptor.h"
#include "host/vmiof_host.h"
#include "include/daemon_cim.h"
#include "include/net_common.h"

namespace {

using zufuzz::disk_id;
using zufuzz::kCg;
using zufuzz::kVm;

// The corpus folder from the command line; seed() writes each target's inputs to a subfolder of
// it, so main sets it before any seed is made.
std::string g_out;

// Stops the whole run with status 1 on the first failed step, so no partial seed set is left
// looking complete; callers often pass the writers' own error buffer as the message.
void must(bool ok, const char *what)
{
   if (!ok) {
      fprintf(stderr, "make_seeds: %s\n", what);
      exit(1);
   }
}

// Makes <folder>/<target> as needed and writes one input; a second seed with the same target and
// name replaces the first.
void seed(const char *target, const std::string &name, const std::string &bytes)
{
   const std::string dir = g_out + "/" + target;
   std::filesystem::create_directories(dir);
   must(zufuzz::put_file(dir + "/" + name, bytes), "a seed could not be written");
}

// The record's raw bytes in memory, padding included, matching the fixed-size records the targets
// read.
template <typename T>
std::string bytes_of(const T &rec)
{
   return std::string(reinterpret_cast<const char *>(&rec), sizeof rec);
}

// A name inside the root's configuration folder, where the per-disk and task files are written and
// read back.
std::string conf_file(const std::string &name)
{
   return zufuzz::host_path("/tmp//KJMB/" + name);
}

// Removes the folder's contents but keeps the folder; errors go to ec and are ignored, so a
// missing folder is no failure. Steps call it so no file of one CG is still there when the next is
// written.
void empty_conf_folder()
{
   std::error_code ec;
   for (const auto &e : std::filesystem::directory_iterator(zufuzz::host_path("/tmp/KJMB"), ec)) {
      std::filesystem::remove_all(e.path(), ec);
   }
}

// One 64 MiB heap, made on first use and kept for the whole run; every CG writer and parser here
// allocates from it.
VMIOF_HeapHandle heap()
{
   static VMIOF_HeapHandle h = [] {
      VMIOF_HeapHandle made = nullptr;
      must(VMIOF_HeapCreate(64u << 20, &made) == VMIOF_SUCCESS, "no heap");
      return made;
   }();
   return h;
}

// ------------------------------------------------------------ files and texts

void file_seeds()
{
   seed("cg_text", "one_unit", zufuzz::cg_text(1));
   seed("cg_text", "three_units", zufuzz::cg_text(3));

   char err[ZU_POLICY_ERR_MAX] = {};
   // Writes the per-disk files of a three-unit CG; only unit 0's file is read back, and it is
   // seeded both as a CG text and as a per-disk file.
   must(zu_write_cg_config_buf_to_vmdk_config_files(heap(), zufuzz::cg_text(3).c_str(), 0, 0,
                                                      err) == 0,
        err);
   const std::string per_disk =
      zufuzz::file_text(conf_file(std::string("src_") + kVm + "_" + disk_id(0) + ".conf"));
   must(!per_disk.empty(), "no per-disk file");
   seed("cg_text", "per_disk", per_disk);
   seed("vmdk_file", "unit0_of_three", per_disk);
   // Emptied first, so the unit 0 file read next is the one-unit writer's and not the one left by
   // the three-unit CG.
   empty_conf_folder();
   must(zu_write_cg_config_buf_to_vmdk_config_files(heap(), zufuzz::cg_text(1).c_str(), 0, 0,
                                                      err) == 0,
        err);
   seed("vmdk_file", "unit0_of_one",
        zufuzz::file_text(conf_file(std::string("src_") + kVm + "_" + disk_id(0) + ".conf")));
   empty_conf_folder();

   const std::string todo = conf_file(std::string("todo_") + kVm + ".conf");
   must(zu_add_task_todofile(kVm, kCg, "192.0.2.7", TASK_UPDATE_RU_COUNT, 3) == 0, "no task");
   seed("todo_file", "count", zufuzz::file_text(todo));
   must(zu_add_task_todofile(kVm, kCg, "192.0.2.8", TASK_UPDATE_GW_IP, 0) == 0, "no task");
   seed("todo_file", "count_then_address", zufuzz::file_text(todo));
   zu_remove_todofile(kVm);

   // A parsed CG gives the state writer a real structure; the loops below touch three unit
   // contexts, matching the three units of the text.
   zu_cg_t *cg = zu_parse_cg_config_text(heap(), zufuzz::cg_text(3).c_str(), err);
   must(cg != nullptr, err);
   const std::string state = zufuzz::host_path("/scratch/log/cg.state");
   cg->cg_state = ZU_CG_STATE_ACTIVE;
   for (uint32_t i = 0; i < 3; i++) {
      // Gives the units sync types 0, 1 and 2, so the active seed carries a different value for
      // each unit.
      cg->svd_ctxt[i]->ru_synctype = i;
   }
   must(zu_persist_cg_state(state.c_str(), cg, err) == 0, err);
   seed("cg_state_file", "active", zufuzz::file_text(state));
   cg->cg_state = ZU_CG_STATE_STOPPED;
   for (uint32_t i = 0; i < 3; i++) {
      cg->svd_ctxt[i]->ru_synctype = SYNCTYPE_FULL;
   }
   must(zu_persist_cg_state(state.c_str(), cg, err) == 0, err);
   seed("cg_state_file", "stopped", zufuzz::file_text(state));
   // Freed to the same heap it was parsed from.
   zu_free_cg_struct(heap(), cg);

   // The tunables inputs are written by hand, in the forms the reader documents.
   seed("tunables", "switches", "zu_serial_sidecar=1\nzu_quick_logreload = 1\n");
   seed("tunables", "debug_ids", "# the switches of a few debug ids\n1, 52, 201\n-52\n");
   seed("tunables", "all_off", "0\nzu_serial_sidecar=0\n");

   VMIOF_UUID uuid;
   // The uuid comes from disk 0's id, so the descriptor with a uuid names the same disk as the
   // other seeds.
   must(vmiofHostUuidParse(disk_id(0).c_str(), &uuid) == 0, "no uuid");
   seed("descriptor", "with_uuid", vmiofi::descriptor_new_text("disk-flat.vmdk", 2097152, &uuid));
   seed("descriptor", "without_uuid",
        vmiofi::descriptor_new_text("/vmfs/volumes/ds1/vm/d0-flat.vmdk", 8, nullptr));
}

// ------------------------------------------------------------ gateway, ring

std::string wire(zu_gw_msg_ctx *ctx)
{
   std::string out;
   uint64_t len = 0;
   // Collects the message's network stream piece by piece until the codec returns null; each call
   // sets len to the length of its piece.
   for (const uint8_t *p; (p = zu_get_msg_nw_stream(ctx, &len)) != nullptr;) {
      out.append(reinterpret_cast<const char *>(p), len);
   }
   return out;
}

std::string reply(uint8_t result, uint8_t sync_flags, bool elements)
{
   // Fixed field values for every reply; only result, sync_flags and whether elements follow vary
   // between the seeds.
   zu_gw_handshake_reply r{};
   r.result = result;
   r.sync_flags = sync_flags;
   r.gw_reprovisioned = 1;
   r.site_switched = 0;
   r.target_persist_id = 7;
   r.source_persist_id = 9;
   r.sndbuf = 1u << 21;
   uint8_t buf[ZU_GW_REPLY_BUF_LEN];
   zu_gw_msg_ctx ctx;
   must(zu_gw_build_handshake_reply(&ctx, buf, sizeof buf, &r) == 0, "no reply");
   std::string out = wire(&ctx);
   if (!elements) {
      // The reply without elements that some gateways send: the header alone.
      zu_gw_msg_hdr hdr;
      // The header is copied out of the built stream so that only its length changes; the output
      // then shrinks to exactly sizeof hdr bytes.
      memcpy(&hdr, out.data(), sizeof hdr);
      hdr.length = 0;
      out = bytes_of(hdr);
   }
   return out;
}

std::string bare(uint32_t type, uint64_t seqno)
{
   uint8_t buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx ctx;
   must(zu_gw_build_bare(&ctx, buf, sizeof buf, type, seqno) == 0, "no message");
   return wire(&ctx);
}

std::string persist_ack(uint32_t type, uint32_t id)
{
   uint8_t buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx ctx;
   must(zu_gw_build_persist_id(&ctx, buf, sizeof buf, type, id) == 0, "no message");
   return wire(&ctx);
}

void gateway_seeds()
{
   const std::string acks = bare(ZU_GW_MSG_IO, 1) + bare(ZU_GW_MSG_IO, 3);
   // Every reply seed starts with one byte before the gateway bytes; it is 1 only in the
   // flush-marker seed, where a marker message comes before the acks.
   seed("gw_reply", "full_sync_then_acks", std::string(1, '\0') + reply(0, 1, true) + acks);
   seed("gw_reply", "diff_sync_then_control",
        std::string(1, '\0') + reply(0, 2, true) + bare(ZU_GW_MSG_HB, 0) +
           bare(ZU_GW_MSG_US_ACK, 0) + persist_ack(ZU_GW_MSG_TARGET_PERSIST_ID, 1) +
           bare(ZU_GW_MSG_FLOW_CONTROL, 0) + bare(ZU_GW_MSG_IO, 2));
   seed("gw_reply", "flush_marker_acked",
        std::string(1, '\1') + reply(0, 1, false) + bare(ZU_GW_MSG_MARKER, 1) + acks);
   // A reply with result 3 and no messages after it.
   seed("gw_reply", "refused", std::string(1, '\0') + reply(3, 1, true));
}

void ring_seeds()
{
   constexpr uint64_t kSize = 256 * 1024;  // as the ring target's segment
   // Held as 64-bit words, so the metadata header cast over the buffer is 8-byte aligned; 256 KiB
   // / 8 gives 32768 words.
   std::vector<uint64_t> words(kSize / 8);
   auto *meta = reinterpret_cast<zu_shm_meta_t *>(words.data());
   auto image = [&] {
      // Up to the last byte written.
      const uint64_t end = std::max(meta->dataq.tail, meta->hdrq.end);
      // Keeps the bytes from the start of the metadata up to the later of the data queue's tail
      // and the header queue's end, so the seed holds only the used part and not all 256 KiB.
      return std::string(reinterpret_cast<const char *>(meta), end);
   };
   // The layout is reset before each seed, so the second image does not also carry the first one's
   // records.
   zu_shmem_setup_layout(meta, kSize);
   for (uint64_t i = 0; i < 3; i++) {
      // Three 512-byte writes on units 0, 1, 0 with seqnos 1 to 3 and offsets 0, 8 and 16.
      must(zufuzz::put_write(meta, static_cast<uint32_t>(i % 2), i + 1, i * 8, 512) != nullptr,
           "ring full");
   }
   seed("ring", "writes", image());

   zu_shmem_setup_layout(meta, kSize);
   zu_li_sync_marker_data_t sync{};
   sync.svd_total_sync_bytes = 1u << 20;
   sync.svd_pending_sync_bytes = 1u << 19;
   zu_li_sync_stats_data_t stats{};
   stats.svd_pending_sync_bytes = 1u << 18;
   zu_li_map_switch_marker_data_t sw{};
   sw.map_switch = {1, 1};
   // Every record takes the next seqno, so this ring holds seqnos 1 to 9 in order: two sync
   // starts, a write, stats, two sync ends, a map switch, a pause and a write.
   uint64_t seqno = 1;
   for (uint32_t svd = 0; svd < 2; svd++) {
      zufuzz::put_record(meta, svd, ZU_IOMSG_MARKER, FULL_SYNC_START, seqno++, 0, &sync,
                         sizeof sync);
   }
   zufuzz::put_write(meta, 0, seqno++, 16, 1024);
   zufuzz::put_record(meta, 1, ZU_IOMSG_SYNC_STATS, 0, seqno++, 0, &stats, sizeof stats);
   for (uint32_t svd = 0; svd < 2; svd++) {
      zufuzz::put_record(meta, svd, ZU_IOMSG_MARKER, FULL_SYNC_END, seqno++, 0, nullptr, 0);
   }
   zufuzz::put_record(meta, 0, ZU_IOMSG_MARKER, SMAP_SWITCH_DONE, seqno++, 0, &sw, sizeof sw);
   zufuzz::put_record(meta, 1, ZU_IOMSG_MARKER, LI_PAUSED, seqno++, 0, nullptr, 0);
   zufuzz::put_write(meta, 1, seqno++, 24, 512);
   seed("ring", "sync_markers_and_writes", image());
}

// ------------------------------------------------------------ management

struct Call {
   std::string name;  // the seed's
   std::string method;
   std::vector<cimHostArg> args;
   std::string request;  // what the provider sent after its connection word
};

std::vector<Call> provider_calls()
{
   auto text = [](const char *name, const std::string &value) {
      return cimHostStringArg(name, value);
   };
   // The vm and cg arguments shared by most calls.
   const cimHostArg vm = text("vm_instance_uuid", kVm);
   const cimHostArg cg = text("cgid", kCg);
   // Every request starts out empty and is filled in by capture_requests; pause_cg passes
   // ignore_failures without a value.
   return {
      {"add_cg",
       "add_cg",
       {text("payload", zufuzz::cg_text(2)), vm, cg, text("vm_name", "vm-one")},
       ""},
      {"add_cg_target",
       "add_cg",
       {text("payload", zufuzz::cg_text(1)), vm, cg, text("role", "target")},
       ""},
      {"del_cg", "del_cg", {vm, cg, text("datastore", "ds1")}, ""},
      {"get_cg_list", "get_cg_list", {}, ""},
      {"get_cg_info", "get_cg_info", {cg}, ""},
      {"add_ru", "add_ru", {text("payload", zufuzz::cg_text(3)), vm, cg}, ""},
      {"del_ru", "del_ru", {text("payload", zufuzz::cg_text(1)), vm, cg}, ""},
      {"grow_ru", "grow_ru", {text("payload", zufuzz::cg_text(2)), vm, cg}, ""},
      {"change_gw_ip", "change_gw_ip", {text("payload", "127.0.0.2"), vm, cg}, ""},
      {"check_shm_stats", "check_shm_stats", {vm, cg}, ""},
      {"get_version", "get_version", {}, ""},
      {"start_cg_full_sync", "start_cg", {vm, cg, text("sync_option", "FullSync")}, ""},
      {"pause_cg", "pause_cg", {vm, cg, cimHostNullArg("ignore_failures", CMPI_string)}, ""},
   };
}

// Calls each method of the real provider against a management socket that
// records the request and answers it with success.
void capture_requests(std::vector<Call> *calls)
{
   // Binding fails while the socket path exists, so the path is unlinked at the end and a rerun
   // can bind it again.
   const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   const std::string path = zufuzz::host_path(ZU_CIM_SOCK_PATH);
   snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
   must(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
           listen(listener, 4) == 0,
        "no management socket");
   std::string why;
   cimHostProvider *provider =
      cimHostProviderLoad(ZU_FUZZ_PROVIDER_PATH, "DorvelProvider", &why);
   must(provider != nullptr, why.c_str());
   // For each call, one thread plays the daemon while this thread invokes the method; the join
   // before the next call means only one connection is open at a time.
   for (Call &c : *calls) {
      std::thread daemon([&] {
         const int fd = zufuzz::accept_within(listener, 5000);
         must(fd >= 0, "the provider did not connect");
         uint32_t hello = 0;
         cim_handshake_msg_t req;
         must(zufuzz::read_exact(fd, &hello, sizeof hello, 5000) &&
                 zufuzz::read_exact(fd, &req, sizeof req, 5000),
              "no request");
         // The payload length comes from the request header the provider just sent.
         std::string payload(req.payload_length, '\0');
         must(zufuzz::read_exact(fd, payload.data(), payload.size(), 5000), "no payload");
         c.request = bytes_of(req) + payload;
         cim_resp_msg_t resp{};
         zufuzz::play(fd, &resp, sizeof resp, 5000);
         // Shutting the write side, then draining, lets the provider read the answer and see its
         // end before the socket is closed.
         shutdown(fd, SHUT_WR);
         zufuzz::read_to_end(fd, 5000);
         close(fd);
      });
      cimHostInvoke(provider, c.method.c_str(), c.args);
      daemon.join();
   }
   cimHostProviderUnload(provider);
   close(listener);
   unlink(path.c_str());
}

// The provider target's encoding of a call (fuzz/provider_args_fuzz.cpp).
std::string provider_input(const Call &c, const std::string &answer)
{
   // For example, get_cg_info with its cg argument gives "get_cg_info", NUL, 's', "cgid", NUL, the
   // CG id, NUL, then a zero byte and the answer. Only 's' and 'n' kinds occur here, since every
   // argument is a text or has no value.
   std::string out = c.method + '\0';
   for (const cimHostArg &a : c.args) {
      out += a.value.null ? 'n' : 's';
      out += a.name + '\0' + a.value.text + '\0';
   }
   return out + '\0' + answer;
}

// The real daemon's answer to each request, as the request target serves it.
void management_seeds(const std::vector<Call> &calls)
{
   // The real daemon is started once and serves every captured request.
   zufuzz::start_daemon();
   for (const Call &c : calls) {
      // Each request sees the same two listed CGs, which are ended again after its answer.
      zufuzz::listed_cg(2);
      int fds[2];
      zufuzz::stream_pair(fds);
      // The request is written in full and the write side shut before processing, so the daemon's
      // reads find the whole request and then end of stream.
      fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
      must(zufuzz::play(fds[1], c.request.data(), c.request.size(), 5000), "no request");
      shutdown(fds[1], SHUT_WR);
      // The descriptor is passed as a pointer-sized integer.
      zu_process_cim_request(reinterpret_cast<void *>(static_cast<intptr_t>(fds[0])));
      std::string answer;
      must(zufuzz::read_to_end(fds[1], 5000, &answer), "no answer");
      close(fds[1]);
      zufuzz::end_listed_cgs();
      // Files written by requests such as add_cg are removed, so the next request starts from the
      // same empty folder.
      empty_conf_folder();
      seed("cim_request", c.name, c.request);
      // The same request feeds both targets; the provider's seed gets the real daemon's answer
      // appended.
      seed("provider_args", c.name, provider_input(c, answer));
   }
}

// ------------------------------------------------------------ LI link, sidecars

std::string li_msg(uint32_t type, const void *payload = nullptr, uint32_t len = 0)
{
   // Holds the largest LI message; the builder returns 0 when it cannot build one.
   unsigned char buf[ZU_LI_MSG_MAX_LEN];
   const uint32_t n = zu_li_msg_build(buf, type, payload, len);
   must(n != 0, "no message");
   return std::string(reinterpret_cast<const char *>(buf), n);
}

// The daemon's half of a session, as the filter target plays it: the
// handshake answers (the configuration as the daemon reads it from the
// disk's per-disk file), then the control messages of a full sync and a
// map switch and clean of both maps, and a new gateway address.
std::string daemon_session()
{
   zu_li_conf_resp_t conf{};
   uint8_t disk_type = ZU_DISK_TYPE_UNKNOWN;
   uint8_t feature = 0;
   // Reads disk 0's per-disk file, so link_seeds writes the CG's files before calling this.
   must(zu_populate_vmdk_conf(&conf.conf, &disk_type, disk_id(0).c_str(), kVm, &feature) == 0,
        "no configuration");
   conf.status = ZU_LI_CONF_OK;
   conf.disk_type = static_cast<int8_t>(disk_type);
   conf.feature_support = feature;
   zu_li_pending_task_resp_t task{};
   task.status = ZU_LI_TASK_FOUND;
   task.ru_count = 1;
   snprintf(task.gw_ip, sizeof task.gw_ip, "127.0.0.1");
   const zu_li_connect_resp_t connect = {0, 1};
   const zu_li_sync_start_t full = {SYNCTYPE_FULL, 0, 0};
   const zu_li_map_switch_t sw = {1, 1};
   const char ip[] = "127.0.0.2";
   // The three handshake records come first, in the order the filter asks for them and at their
   // fixed sizes; the LI messages follow.
   return bytes_of(conf) + bytes_of(task) + bytes_of(connect) + li_msg(TRACK_ON) +
          li_msg(SYNC_START, &full, sizeof full) + li_msg(SMAP_SWITCH, &sw, sizeof sw) +
          li_msg(SMAP_CLEAN) + li_msg(TMAP_SWITCH, &sw, sizeof sw) + li_msg(TMAP_CLEAN) +
          li_msg(UPDATE_GW_IP, ip, sizeof ip);
}

// Plays the daemon's session for the real filter of the target's disk and
// records everything the filter sends after its connection word.
std::string filter_session(const std::string &session)
{
   const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   const std::string path = zufuzz::host_path(ZU_LI_SOCK_PATH);
   snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
   must(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
           listen(listener, 4) == 0,
        "no LI socket");
   zufuzz::FilterDisk &d = zufuzz::filter_disk();
   // Sidecars as attach left them, so the filter asks for its configuration.
   zufuzz::restore_sidecars(d);
   std::string sent;
   key_t key = -1;
   // Each request word plus body is read and answered with the matching slice of the session: the
   // configuration at offset 0, the task after it, then the connect answer.
   std::thread daemon([&] {
      const int fd = zufuzz::accept_within(listener, 5000);
      must(fd >= 0, "the filter did not connect");
      const size_t conf = sizeof(zu_li_conf_resp_t);
      const size_t task = sizeof(zu_li_pending_task_resp_t);
      uint32_t hello = 0;
      // Sized for the request word plus its body, since the connection word is read on its own and
      // left out of what is recorded.
      std::string req(sizeof(uint32_t) + sizeof(zu_li_conf_req_t), '\0');
      must(zufuzz::read_exact(fd, &hello, sizeof hello, 5000) &&
              zufuzz::read_exact(fd, req.data(), req.size(), 5000),
           "no configuration request");
      sent += req;
      zufuzz::play(fd, session.data(), conf, 5000);
      req.resize(sizeof(uint32_t) + sizeof(zu_li_pending_task_req_t));
      must(zufuzz::read_exact(fd, req.data(), req.size(), 5000), "no pending-task request");
      sent += req;
      zufuzz::play(fd, session.data() + conf, task, 5000);
      req.resize(sizeof(uint32_t) + sizeof(zu_li_connect_req_t));
      must(zufuzz::read_exact(fd, req.data(), req.size(), 5000), "no connect request");
      sent += req;
      zu_li_connect_resp_t resp;
      memcpy(&resp, session.data() + conf + task, sizeof resp);
      // A fresh key replaces the session's, so the filter's segment meets no other; it is removed
      // after the disk closes.
      key = zu_get_shared_mem_key("/tmp/");
      resp.shm_key = key;
      zufuzz::play(fd, &resp, sizeof resp, 5000);
      const size_t head = conf + task + sizeof resp;
      zufuzz::play(fd, session.data() + head, session.size() - head, 5000, &sent);
      // The filter's answers, until it has been quiet for half a second.
      for (size_t seen = 0; !zufuzz::read_to_end(fd, 500, &sent) && sent.size() != seen;) {
         // The loop ends when the filter closes its side or when a 500 ms round adds no byte.
         seen = sent.size();
      }
      shutdown(fd, SHUT_WR);
      zufuzz::read_to_end(fd, 5000, &sent);
      close(fd);
   });
   // The disk opens in this thread while the daemon thread serves it; the join comes before the
   // close, so the whole session ends first.
   must(vmiofHostOpOpen(d.disk, 0) == 0, "the disk did not open");
   vmiofHostOpUnstun(d.disk);
   daemon.join();
   vmiofHostOpClose(d.disk);
   close(listener);
   unlink(path.c_str());
   if (key != -1) {
      const int id = shmget(key, 0, 0);
      if (id >= 0) {
         shmctl(id, IPC_RMID, nullptr);
      }
   }
   return sent;
}

std::string sidecar_input(const std::string &file)
{
   // A sidecar input is the header followed by the DRL table's bytes; the rest of the file is
   // dropped.
   return file.substr(0, sizeof(ZU_SIDECAR)) + file.substr(ZU_DRL_TABLE_OFF, ZU_DRL_TABLE_SIZE);
}

void link_seeds()
{
   // Attached before any per-disk file exists, as the filter target's disk
   // is: its filter asks the daemon for the configuration.
   zufuzz::FilterDisk &d = zufuzz::filter_disk();
   char err[ZU_POLICY_ERR_MAX] = {};
   must(zu_write_cg_config_buf_to_vmdk_config_files(heap(), zufuzz::cg_text(1).c_str(), 0, 0,
                                                      err) == 0,
        err);
   const std::string session = daemon_session();
   seed("li_filter", "full_sync_and_map_switches", session);
   const size_t handshake =
      sizeof(zu_li_conf_resp_t) + sizeof(zu_li_pending_task_resp_t) + sizeof(zu_li_connect_resp_t);
   zu_li_conf_resp_t none{};
   none.status = ZU_LI_CONF_NOT_FOUND;
   seed("li_filter", "no_configuration", bytes_of(none));
   // The last four bytes of the handshake, taken here as the connect answer's segment key, become
   // -1, and TRACK_ON follows.
   seed("li_filter", "no_segment_track_on",
        session.substr(0, handshake - sizeof(int32_t)) + bytes_of(int32_t{-1}) +
           li_msg(TRACK_ON));

   // Taken from the pristine sidecar before any session has changed it.
   seed("sidecar", "as_attached", sidecar_input(d.pristine[0]));
   const std::string sent = filter_session(session);
   seed("li_daemon", "filter_session", sent);
   // The sidecar as the filter left it; the restore after that returns the disk to the attached
   // state.
   seed("sidecar", "after_a_session", sidecar_input(zufuzz::file_text(d.sidecar[0])));
   zufuzz::restore_sidecars(d);
   empty_conf_folder();
}

} // namespace

// capture_requests fills in each call's request before management_seeds replays it;
// management_seeds starts the real daemon and runs last.
int main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
      return 2;
   }
   g_out = argv[1];
   // The root is set up before any host path is made or any seed is written.
   zufuzz::root();
   file_seeds();
   gateway_seeds();
   ring_seeds();
   std::vector<Call> calls = provider_calls();
   capture_requests(&calls);
   link_seeds();
   management_seeds(calls);
   printf("make_seeds: seeds written to %s\n", g_out.c_str());
   return 0;
}
