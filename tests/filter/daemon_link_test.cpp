// The filter's side of the daemon link against a scripted daemon in the
// test: a real disk of the framework stand-in opened for business in a
// process taken for a VM's, its connection attempts answered byte for byte
// on the root's LI socket.  The handshake's words and records, its results
// (retry, give up, no-op mode), a segment key the process cannot take, and
// the daemon's control messages once connected; and daemons that stop, at
// each step, against the host's stun, close and events' PREPARE.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/cg_text.h"
#include "common/config/vmdk_files.h"
#include "common/infra/root.h"
#include "common/network/li_proto.h"
#include "common/shmem/ring.h"
#include "common/shmem/segment.h"
#include "common/shmem/shm_ref.h"
#include "filter/daemon_conn.h"
#include "filter/daemon_msgs.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_format.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/host_alert.h"
#include "filter/open_queries.h"
#include "filter/vmdk_conf_import.h"
#include "tests/filter/conf_renames.h"
#include "tests/filter/filter_disk.h"
#include "tests/support/fake_daemon.h"
#include "tests/support/guest_io.h"

namespace filtertest {
namespace {

using zutest::eventually;
using zutest::FakeDaemon;

constexpr uint64_t kCapacity = 10 * kGiB;
const std::string kOtherVm = "0e0e0e0e-1111-4222-8333-444444444444";

// What the scripted daemon answers.
struct Answers {
   uint32_t conf_status = ZU_LI_CONF_OK;
   uint64_t conf_size = kCapacity;  // RU_SIZE of a configuration sent
   zu_li_pending_task_resp_t task = {};
   int32_t svd_ndx = 0;
   int32_t shm_key = -1;
   // The configuration sent is read from the disk's file, as the daemon
   // reads it; `before_conf` runs once it has been read.
   bool conf_from_file = false;
   std::function<void()> before_conf;
};

// What it saw of one connection.
struct Seen {
   std::vector<uint32_t> words;  // HELLO_LI, then each request word
   std::string connect_req;      // the connect request's bytes
   bool acked = false;
   zu_li_connect_ack_t ack = {};
};

class DaemonLink : public FilterDiskTest {
protected:
   DaemonLink()
   {
      zu_set_open_proc_name("vmx");
      saved_min_ = zu_min_shm_sz;
      zu_min_shm_sz = 1 << 20;
      daemon = std::make_unique<FakeDaemon>();
      EXPECT_TRUE(daemon->listening());
   }

   ~DaemonLink() override
   {
      for (VMIOF_DiskHandle d : opened_) {
         if (VMIOF_DiskFilterPrivateDataGet(d) != 0) {
            vmiofHostOpClose(d);
         }
      }
      daemon.reset();
      while (zu_shm_attach_refcnt > 0) {
         zu_unref_shared_mem();
      }
      for (key_t key : keys_) {
         const int id = shmget(key, 0, 0);
         if (id >= 0) {
            shmctl(id, IPC_RMID, nullptr);
         }
      }
      zu_min_shm_sz = saved_min_;
      zu_set_open_proc_name(nullptr);
   }

   // A key of this test's root, its segment removed afterwards.
   key_t new_key()
   {
      const key_t key = zu_get_shared_mem_key("/tmp/");
      EXPECT_NE(key, -1);
      keys_.push_back(key);
      return key;
   }

   // The per-disk configuration file of the disk (as add_cg writes it):
   // imported into the sidecar header when the disk is attached.
   void configure(const std::string &extra_cg = "", uint64_t size = kCapacity)
   {
      std::ostringstream t;
      t << "CG_START\n\tCG_ID = " << kCg << "\n\tVM_UUID = " << kVm
        << "\n\tVM_PATH_FILE = /vmfs/volumes/ds1/vm/vm.vmx\n\tVM_VCPU = 2\n\tVM_MEMORY_MB = 20\n\tLOCAL_CG_ID = "
        << kLocalCg << "\n\tGATEWAY_IP = 10.1.2.3\n\tGATEWAY_PORT = 5001\n\tRU_COUNT = 1\n"
        << extra_cg << "\tRU_START\n\t\tRU_ID = " << kRu << "\n\t\tVMDK_ID = " << kDiskUuid
        << "\n\t\tVMDK_PATH = /vmfs/volumes/ds1/vm/disk0.vmdk\n\t\tRU_SIZE = " << size << "\n\tRU_END\nCG_END\n";
      zutest::write_file(conf_file(), t.str());
   }

   std::string conf_file() const { return conf_dir() + "/src_" + kVm + "_" + kDiskUuid + ".conf"; }

   // A disk opened and unstunned: open for business, its first attempt due.
   VMIOF_DiskHandle business(uint64_t capacity = kCapacity)
   {
      VMIOF_DiskHandle d = open_disk(next_name(), capacity);
      opened_.push_back(d);
      vmiofHostOpUnstun(d);
      return d;
   }

   // The configuration a daemon sends for the disk.
   static zu_vmdk_conf conf_record(uint64_t size)
   {
      zu_vmdk_conf c = {};
      c.version = ZU_VMDK_CONF_VERSION;
      snprintf(c.cg_uuid, sizeof c.cg_uuid, "%s", kCg.c_str());
      snprintf(c.vm_uuid, sizeof c.vm_uuid, "%s", kVm.c_str());
      snprintf(c.local_cg_uuid, sizeof c.local_cg_uuid, "%s", kLocalCg.c_str());
      snprintf(c.gw_ip, sizeof c.gw_ip, "10.1.2.3");
      c.gw_port = 5001;
      c.n_rus = 1;
      c.ncpus = 2;
      c.memory = 20;
      snprintf(c.ru_uuid, sizeof c.ru_uuid, "%s", kRu.c_str());
      snprintf(c.vmdk_uuid, sizeof c.vmdk_uuid, "%s", kDiskUuid.c_str());
      c.vmdk_size = size;
      return c;
   }

   // Accept the next connection and answer its handshake.
   Seen serve(const Answers &a)
   {
      Seen s;
      if (!daemon->accept()) {
         return s;
      }
      for (;;) {
         const uint32_t w = daemon->read_word();
         if (w == UINT32_MAX) {
            return s;
         }
         s.words.push_back(w);
         if (s.words.size() == 1) {
            continue;  // HELLO_LI
         }
         if (w == ZU_LI_REQ_CONF) {
            zu_li_conf_req_t req;
            EXPECT_TRUE(daemon->read_rec(&req));
            zu_li_conf_resp_t resp = {};
            resp.status = a.conf_status;
            if (a.conf_from_file) {
               uint8_t type = ZU_DISK_TYPE_UNKNOWN;
               uint8_t feature = 0;
               EXPECT_EQ(zu_populate_vmdk_conf(&resp.conf, &type, kDiskUuid.c_str(), kVm.c_str(), &feature), 0);
               resp.disk_type = static_cast<int8_t>(type);
               resp.feature_support = feature;
            } else if (a.conf_status == ZU_LI_CONF_OK) {
               resp.conf = conf_record(a.conf_size);
               resp.disk_type = 1;
            }
            if (a.before_conf) {
               a.before_conf();
            }
            daemon->send_rec(resp);
         } else if (w == ZU_LI_REQ_PENDING_TASK) {
            zu_li_pending_task_req_t req;
            EXPECT_TRUE(daemon->read_rec(&req));
            daemon->send_rec(a.task);
         } else if (w == ZU_LI_REQ_CONNECT) {
            s.connect_req = daemon->read(sizeof(zu_li_connect_req_t));
            zu_li_connect_resp_t resp = {a.svd_ndx, a.shm_key};
            daemon->send_rec(resp);
            s.acked = daemon->read_rec(&s.ack);
            return s;
         } else {
            return s;
         }
      }
   }

   // A disk connected to the scripted daemon, its poll registered.
   VMIOF_DiskHandle connected(bool with_conf = true)
   {
      if (with_conf) {
         configure();
      }
      VMIOF_DiskHandle d = business();
      Answers a;
      a.shm_key = new_key();
      const Seen s = serve(a);
      EXPECT_TRUE(s.acked);
      EXPECT_TRUE(eventually([&] { return log.contains("successfully setup poll for daemon socket"); }));
      return d;
   }

   // One ready record of the process's ring.
   struct RingRec {
      uint32_t flags;
      uint32_t marker;
      uint64_t sector;
      std::string data;
   };
   // Of the process's segment, or of another view of it.
   static std::vector<RingRec> ring(zu_shm_meta_t *meta = zu_shm.load())
   {
      std::vector<RingRec> out;
      for (zu_iomsg_t *r = meta != nullptr ? zu_hdr_queue_get_first(meta) : nullptr;
           r != nullptr && zu_iomsg_is_ready(r); r = zu_hdr_queue_get_next(meta, r)) {
         RingRec rec = {zu_iomsg_flags(r), r->marker, r->sector, {}};
         if ((rec.flags & ZU_IOMSG_IO) != 0 && r->data_off != 0) {
            rec.data.assign(static_cast<const char *>(zu_shm_addr(meta, r->data_off)),
                            static_cast<size_t>(r->datalen));
         }
         out.push_back(rec);
      }
      return out;
   }
   static std::vector<uint32_t> ring_markers()
   {
      std::vector<uint32_t> out;
      for (const RingRec &r : ring()) {
         if ((r.flags & ZU_IOMSG_MARKER) != 0) {
            out.push_back(r.marker);
         }
      }
      return out;
   }
   static std::vector<RingRec> ring_writes(zu_shm_meta_t *meta = zu_shm.load())
   {
      std::vector<RingRec> out;
      for (const RingRec &r : ring(meta)) {
         if ((r.flags & ZU_IOMSG_IO) != 0) {
            out.push_back(r);
         }
      }
      return out;
   }

   // Bytes written into the disk's file behind the filter's back, as data the
   // disk held before it was replicated.
   static void put_disk_bytes(VMIOF_DiskHandle d, uint64_t offset, const std::string &bytes)
   {
      put_file_bytes(vmiofHostDiskDataPath(d), offset, bytes);
   }

   // Set bit b of the map of sidecar index i on its file.
   static void mark_map(VMIOF_DiskHandle d, int index, uint64_t b)
   {
      const std::string path = sidecar_path(d, index + 1);
      std::string byte = file_bytes(path, ZU_DRL_MAP_OFF + b / 8, 1);
      ASSERT_EQ(byte.size(), 1u);
      byte[0] = static_cast<char>(byte[0] | (1 << (b % 8)));
      put_file_bytes(path, ZU_DRL_MAP_OFF + b / 8, byte);
   }

   // The filter's next reply, past the notifications it sends by itself.
   uint32_t next_reply()
   {
      uint32_t type = 0;
      while (daemon->read_msg(&type) && (type == IO_NTF || type == PROFILE_DATA)) {
      }
      return type;
   }

   // SYNC_START of the daemon, answered, and the sync run to its end.
   void sync_start(VMIOF_DiskHandle d, uint32_t sync_type, uint32_t reprovisioned)
   {
      const zu_li_sync_start_t ss = {sync_type, reprovisioned, 0};
      ASSERT_TRUE(daemon->send_msg(SYNC_START, &ss, sizeof ss));
      EXPECT_EQ(next_reply(), static_cast<uint32_t>(ACK_SYNC_START));
      ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
      ASSERT_TRUE(eventually([&] { return zu_li_state_get(svd) == LI_STATE_ACTIVE; }));
   }

   // The header of an SMAP_SWITCH and the first half of its payload (its
   // persist_id), and the wait until the poll callback has read them: it
   // then waits for the rest under conn_mutex.  A call under way is not
   // enough: a stun that comes before the callback has taken conn_mutex
   // disconnects first, and sends LI_CLOSE with the message unread.
   void send_half_message(ZU_SVD_CONTEXT *svd, uint32_t persist_id)
   {
      const zu_li_msg_hdr_t hdr = {SMAP_SWITCH, sizeof(zu_li_map_switch_t)};
      std::string bytes(reinterpret_cast<const char *>(&hdr), sizeof hdr);
      bytes.append(reinterpret_cast<const char *>(&persist_id), sizeof persist_id);
      ASSERT_TRUE(daemon->send(bytes.data(), bytes.size()));
      ASSERT_TRUE(eventually([&] {
         int unread = -1;
         return ioctl(std::atomic_ref<int32_t>(svd->daemon_sockfd).load(), FIONREAD, &unread) == 0 && unread == 0;
      })) << "the poll callback never read the half message";
   }

   // Whether the host's call on `host` (which sets `returned`) returns
   // within `bound`.  One that does not is let go by ending the daemon's
   // link, so that the test never leaves it behind; the thread is joined.
   bool host_call_returns(std::thread *host, const std::atomic<bool> &returned,
                          std::chrono::seconds bound)
   {
      const bool ended = eventually([&] { return returned.load(); }, bound);
      if (!ended) {
         daemon->close_conn();
      }
      host->join();
      return ended;
   }

   static bool new_sidecar_bit(VMIOF_DiskHandle d)
   {
      return (zu_disk_instance(d)->sidecar_hdr->feature_flags & ZU_FEATURE_NEW_SIDECAR) != 0;
   }

   std::unique_ptr<FakeDaemon> daemon;

private:
   uint64_t saved_min_ = 0;
   std::vector<key_t> keys_;
   std::vector<VMIOF_DiskHandle> opened_;
};

// The 16 bytes of an identity text's binary form.
std::string uuid_bytes(const std::string &text)
{
   const zu_uuid_t u = zutest::uuid_of(text);
   return std::string(reinterpret_cast<const char *>(&u), sizeof u);
}

template <typename T>
T field_at(const std::string &bytes, size_t offset)
{
   T v{};
   memcpy(&v, bytes.data() + offset, sizeof v);
   return v;
}

// --------------------------------------------------------------- handshake

// The first words on the socket: HELLO_LI (0), then the configuration request
// (0) for a disk without configuration, else the pending-task request (1).
TEST_F(DaemonLink, FirstWordsAskForTheConfigurationOnlyWhenTheSidecarHasNone)
{
   Answers a;
   a.shm_key = new_key();
   for (const bool with_conf : {false, true}) {
      SCOPED_TRACE(with_conf ? "configured" : "unconfigured");
      if (with_conf) {
         configure();
      }
      business();
      const Seen s = serve(a);
      const std::vector<uint32_t> expected =
         with_conf ? std::vector<uint32_t>{HELLO_LI, ZU_LI_REQ_PENDING_TASK, ZU_LI_REQ_CONNECT}
                   : std::vector<uint32_t>{HELLO_LI, ZU_LI_REQ_CONF, ZU_LI_REQ_PENDING_TASK, ZU_LI_REQ_CONNECT};
      EXPECT_EQ(s.words, expected);
      EXPECT_TRUE(s.acked);
   }
}

// The connect request lays the header's configuration out at its offsets;
// the acknowledgement gives the size of the segment the handshake created.
TEST_F(DaemonLink, ConnectRequestCarriesTheConfigurationAtItsOffsets)
{
   configure("\tFEATURE_SUPPORT = 4\n");
   VMIOF_DiskHandle d = business();
   Answers a;
   a.svd_ndx = 7;
   a.shm_key = new_key();
   const Seen s = serve(a);
   ASSERT_EQ(s.connect_req.size(), sizeof(zu_li_connect_req_t));
   const std::string &r = s.connect_req;
   EXPECT_EQ(field_at<uint32_t>(r, 0), static_cast<uint32_t>(LI_HEALTHY));
   EXPECT_EQ(r.substr(4, 16), uuid_bytes(kCg));
   EXPECT_EQ(r.substr(20, 16), uuid_bytes(kVm));
   EXPECT_STREQ(r.c_str() + 36, "10.1.2.3");
   EXPECT_EQ(field_at<uint32_t>(r, 104), 5001u);
   EXPECT_EQ(field_at<uint32_t>(r, 108), 1u);
   EXPECT_EQ(r.substr(112, 16), uuid_bytes(kRu));
   EXPECT_EQ(r.substr(128, 16), uuid_bytes(kDiskUuid));
   EXPECT_EQ(field_at<uint64_t>(r, 144), kCapacity);
   EXPECT_STREQ(r.c_str() + 152, vmiofHostDiskPath(d));
   EXPECT_EQ(field_at<uint8_t>(r, 4248), 1u);
   ASSERT_TRUE(s.acked);
   EXPECT_EQ(s.ack.reserved, 0u);
   EXPECT_EQ(s.ack.shm_sz, 2ull << 20);  // 20 MiB of VM memory / 10
   EXPECT_TRUE(eventually([&] { return zu_svd_ndx(zu_disk_instance(d)) == 7; }));
}

// The results of an attempt: connected, retried later, given up, or given up
// with the disk in no-op mode.
struct ResultRow {
   const char *name;
   bool configured;          // the sidecar holds a configuration
   const char *extra_cg;     // more CG lines of that configuration
   uint64_t conf_size;       // its RU_SIZE
   bool other_vm;            // the host runs another VM than the configured one
   bool cert_mode;           // "/scratch/log/cert_mode" exists
   uint32_t conf_status;     // the daemon's answer to a configuration request
   // Expected.
   bool acked;               // the handshake reached its acknowledgement
   bool retried;             // a second attempt comes
   bool noop;                // the disk is in no-op mode, with the alert
   uint64_t size_sent;       // vmdk_size of the connect request (acked rows)
};

void PrintTo(const ResultRow &r, std::ostream *os)
{
   *os << r.name;
}

class AttemptResult : public DaemonLink, public ::testing::WithParamInterface<ResultRow> {};

TEST_P(AttemptResult, EndsAsItsRowSays)
{
   const ResultRow &row = GetParam();
   if (row.configured) {
      configure(row.extra_cg, row.conf_size);
   }
   if (row.cert_mode) {
      zutest::write_file(root.host_path(ZU_HOOK_CERT_MODE), "");
   }
   if (row.other_vm) {
      vmiofHostSetVmUuidText(kOtherVm.c_str());
   }
   VMIOF_DiskHandle d = business();
   Answers a;
   a.conf_status = row.conf_status;
   a.shm_key = new_key();
   const Seen s = serve(a);
   EXPECT_EQ(s.acked, row.acked);
   if (row.acked) {
      EXPECT_EQ(field_at<uint64_t>(s.connect_req, 144), row.size_sent);
   } else {
      EXPECT_TRUE(daemon->ends()) << "the filter keeps a failed attempt's socket";
   }
   // The retry comes 60 s (600 ms here) later.
   EXPECT_EQ(daemon->accept(row.retried ? 5000 : 1500), row.retried);
   EXPECT_EQ(zu_is_li_mode_noop(d), row.noop);
   bool alerted = false;
   for (const vmkuserAlert &al : alerts()) {
      alerted |= std::string(al.message).find(ZU_ALERT_NOOP) != std::string::npos;
   }
   EXPECT_EQ(alerted, row.noop);
}

// clang-format off
const ResultRow kResultRows[] = {
   {"configured",          true,  "", kCapacity, false, false, ZU_LI_CONF_OK,        true,  false, false, kCapacity},
   {"conf_from_daemon",    false, "", kCapacity, false, false, ZU_LI_CONF_OK,        true,  false, false, kCapacity},
   {"no_conf_retries",     false, "", kCapacity, false, false, ZU_LI_CONF_NOT_FOUND, false, true,  false, 0},
   {"no_conf_cert_mode",   false, "", kCapacity, false, true,  ZU_LI_CONF_NOT_FOUND, false, false, false, 0},
   {"other_vm_noop",       true,  "", kCapacity, true,  false, ZU_LI_CONF_OK,        false, false, true,  0},
   {"other_vm_cert_mode",  true,  "", kCapacity, true,  true,  ZU_LI_CONF_OK,        false, false, false, 0},
   {"size_mismatch_noop",  true,  "", 20 * kGiB, false, false, ZU_LI_CONF_OK,        false, false, true,  0},
   {"size_adopted",        true,  "\tFEATURE_SUPPORT = 1\n", 20 * kGiB, false, false, ZU_LI_CONF_OK, true, false, false, kCapacity},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, AttemptResult, ::testing::ValuesIn(kResultRows),
                         [](const ::testing::TestParamInfo<ResultRow> &i) { return std::string(i.param.name); });

// A reply naming another key than the segment the process holds: the
// attempt fails without an acknowledgement, closes its socket, and is
// retried.
TEST_F(DaemonLink, ForeignSegmentKeyFailsTheAttemptWithoutAcknowledgement)
{
   uint64_t size = 0;
   ASSERT_EQ(zu_ref_shared_mem(new_key(), &size, 20), 0);  // another disk's
   configure();
   VMIOF_DiskHandle d = business();
   Answers a;
   a.shm_key = new_key();
   const Seen s = serve(a);
   EXPECT_EQ(s.connect_req.size(), sizeof(zu_li_connect_req_t));
   EXPECT_FALSE(s.acked);
   EXPECT_EQ(zu_shm_attach_refcnt, 1);
   EXPECT_EQ(zu_disk_instance(d)->p_svd_ctxt->is_shm_referenced, 0u);
   EXPECT_TRUE(daemon->accept(5000)) << "no retry";
}

// A daemon socket whose peer runs as another user (neither ours nor root) is
// refused before anything is sent on it.
TEST_F(DaemonLink, ADaemonSocketOfAnotherUserIsRefused)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "listening as another user needs root";
   }
   daemon.reset();
   char path[ZU_HOST_PATH_MAX];
   ASSERT_EQ(zu_host_path(path, sizeof path, ZU_LI_SOCK_PATH), 0);
   const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   ASSERT_LT(strlen(path), sizeof addr.sun_path);
   memcpy(addr.sun_path, path, strlen(path) + 1);
   ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
   // The peer's credentials are the listener's when it listens: another
   // user's.
   const pid_t pid = fork();
   if (pid == 0) {
      if (setuid(65534) != 0 || listen(fd, 4) != 0) {
         _exit(1);
      }
      const int c = accept(fd, nullptr, nullptr);
      char byte;
      _exit(c >= 0 && recv(c, &byte, 1, 0) > 0 ? 2 : 0);  // 2: the filter spoke
   }
   close(fd);
   ASSERT_GT(pid, 0);
   configure();
   business();
   EXPECT_TRUE(eventually([&] { return log.contains("daemon socket peer uid 65534 is neither ours"); }));
   int status = -1;
   EXPECT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
   kill(pid, SIGKILL);
   waitpid(pid, nullptr, WNOHANG);
   unlink(path);
}

// --------------------------------------------------------------- messages

// A change of a configuration text, as a request makes it: the text `from`
// replaced by `to`.  None when from is null.
struct Edit {
   const char *from = nullptr;
   const char *to = nullptr;
};

// The text with the edit made.
std::string edited(const std::string &text, const Edit &e)
{
   std::string t = text;
   const size_t at = t.find(e.from);
   EXPECT_NE(at, std::string::npos) << e.from;
   return at == std::string::npos ? t : t.replace(at, strlen(e.from), e.to);
}

// A CG moved to another gateway.
constexpr Edit gw(const char *to)
{
   return {"10.1.2.3", to};
}

struct HandoverRow {
   const char *name;
   // Each a new file with another configuration that a request renames over
   // the disk's file (none: no file): after the daemon read the file; after
   // the filter checked the file under its name, before it takes it away;
   // after it checked the file taken, before it removes it or puts it back.
   Edit after_the_read;
   Edit before_the_taking;
   Edit before_the_end;
};

void PrintTo(const HandoverRow &row, std::ostream *os)
{
   *os << row.name;
}

class ConfHandover : public DaemonLink, public ::testing::WithParamInterface<HandoverRow> {};

// A daemon that hands the configuration over (FEATURE_SUPPORT bit 1) has the
// filter remove the disk's file once the configuration it read from it is in
// the sidecar.  A file a request has put in its place since the daemon read
// it holds a newer configuration for the disk (another gateway, another
// FEATURE_SUPPORT or DISK_TYPE alone), and stays, whenever it came; nothing
// the removal took is left behind.
TEST_P(ConfHandover, RemovesTheFileOnlyWhileItHoldsTheConfigurationSent)
{
   const HandoverRow row = GetParam();
   VMIOF_DiskHandle d = business();  // no file yet: the sidecar holds no configuration
   configure("\tFEATURE_SUPPORT = 1\n");
   const std::string read = zutest::read_file(conf_file());
   auto text = [&](const Edit &e) { return e.from == nullptr ? std::string() : edited(read, e); };
   // What the name holds afterwards: the last file renamed in, none when
   // the file read was removed.
   std::string left;
   for (const Edit &e : {row.after_the_read, row.before_the_taking, row.before_the_end}) {
      if (e.from != nullptr) {
         left = text(e);
      }
   }
   Answers a;
   a.shm_key = new_key();
   a.conf_from_file = true;
   if (row.after_the_read.from != nullptr) {
      a.before_conf = [this, replacement = text(row.after_the_read)] {
         zutest::write_file(conf_file() + ".next", replacement);
         ASSERT_EQ(rename((conf_file() + ".next").c_str(), conf_file().c_str()), 0);
      };
   }
   Seen s;
   {
      ConfRenames renames({text(row.before_the_taking), text(row.before_the_end)});
      s = serve(a);
   }
   ASSERT_TRUE(s.acked);
   EXPECT_STREQ(header(d).vmdk_conf.gw_ip, "10.1.2.3");
   if (left.empty()) {
      EXPECT_FALSE(std::filesystem::exists(conf_file())) << "the file handed over stayed";
   } else {
      EXPECT_EQ(zutest::read_file(conf_file()), left) << "a newer configuration was lost";
   }
   std::vector<std::string> names;
   for (const auto &e : std::filesystem::directory_iterator(conf_dir())) {
      names.push_back(e.path().filename().string());
   }
   EXPECT_EQ(names.size(), left.empty() ? 0u : 1u) << "something the removal took was left behind";
}

constexpr Edit kFeature = {"FEATURE_SUPPORT = 1", "FEATURE_SUPPORT = 3"};
constexpr Edit kDiskType = {"\t\tRU_SIZE", "\t\tDISK_TYPE = 2\n\t\tRU_SIZE"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ConfHandover,
                         ::testing::Values(HandoverRow{"as_read",                     {},             {},             {}},
                                           HandoverRow{"replaced_after_the_read",     gw("10.9.9.9"), {},             {}},
                                           HandoverRow{"replaced_before_the_taking",  {},             gw("10.8.8.8"), {}},
                                           HandoverRow{"replaced_before_the_removal", {},             {},             gw("10.7.7.7")},
                                           HandoverRow{"replaced_before_the_taking_and_the_return", {}, gw("10.8.8.8"),
                                                       gw("10.7.7.7")},
                                           HandoverRow{"feature_support_changed_before_the_taking", {}, kFeature, {}},
                                           HandoverRow{"disk_type_changed_before_the_taking",       {}, kDiskType, {}}),
                         [](const ::testing::TestParamInfo<HandoverRow> &i) { return std::string(i.param.name); });
// clang-format on

// A FIFO under the name of the disk's file when the configuration is handed
// over is neither waited on (the handshake would hang, conn_mutex held,
// until something wrote to it) nor removed.
TEST_F(DaemonLink, AFifoInPlaceOfTheFileHandedOverIsNotWaitedOn)
{
   VMIOF_DiskHandle d = business();
   configure("\tFEATURE_SUPPORT = 1\n");
   Answers a;
   a.shm_key = new_key();
   a.conf_from_file = true;
   a.before_conf = [this] {
      ASSERT_EQ(unlink(conf_file().c_str()), 0);
      ASSERT_EQ(mkfifo(conf_file().c_str(), 0600), 0);
   };
   const Seen s = serve(a);
   // A filter stuck opening the FIFO is let go, so that the failure does
   // not hang the run.
   const int w = open(conf_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
   if (w >= 0) {
      close(w);
   }
   EXPECT_TRUE(s.acked) << "the filter waited on the FIFO";
   struct stat st;
   EXPECT_TRUE(lstat(conf_file().c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
   EXPECT_STREQ(header(d).vmdk_conf.gw_ip, "10.1.2.3");
}

// UPDATE_GW_IP: a payload of 1 to 64 bytes holding its NUL is stored; any
// other is read whole and refused, and the next message is read in step.
TEST_F(DaemonLink, GatewayAddressUpdateTakesOnlyATerminatedAddressOfAtMost64Bytes)
{
   VMIOF_DiskHandle d = connected();
   struct Case {
      const char *name;
      std::string payload;
      uint32_t answer;
   };
   std::string exact(63, 'a');
   exact.push_back('\0');
   const Case cases[] = {
      {"64_with_nul", exact, ACK_UPDATE_GW_IP},
      {"empty", "", NACK_UPDATE_GW_IP},
      {"65_bytes", std::string(64, 'b') + '\0', NACK_UPDATE_GW_IP},
      {"64_without_nul", std::string(64, 'c'), NACK_UPDATE_GW_IP},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(daemon->send_msg(UPDATE_GW_IP, c.payload.data(), c.payload.size()));
      uint32_t type = 0;
      ASSERT_TRUE(daemon->read_msg(&type));
      EXPECT_EQ(type, c.answer);
      // The stream is still in step: a good address follows.
      const char next[] = "10.20.30.40";
      ASSERT_TRUE(daemon->send_msg(UPDATE_GW_IP, next, sizeof next));
      ASSERT_TRUE(daemon->read_msg(&type));
      EXPECT_EQ(type, static_cast<uint32_t>(ACK_UPDATE_GW_IP));
   }
   EXPECT_STREQ(header(d).vmdk_conf.gw_ip, "10.20.30.40");
}

// A connected disk grows (its CG lets a disk change size).  The connection
// announced the old size, and the daemon refuses a write past the end it
// knows, so the LI connects again and its connect request carries the new
// size.  Until then a write past the old end is held and only tracked: the
// pause is queued before the host lets the guest write there, so nothing
// past the old end ever enters the ring on the old connection's account.
// Whether the LI was active or paused when the disk grew.
class GrownDiskLink : public DaemonLink, public ::testing::WithParamInterface<bool> {};

TEST_P(GrownDiskLink, ConnectsAgainWithTheNewSizeAndTracksWritesPastTheOldEnd)
{
   const bool active = GetParam();
   configure("\tFEATURE_SUPPORT = 1\n");
   VMIOF_DiskHandle d = connected(false);
   const int32_t key = zu_shm_key;
   // The daemon's view of the segment, kept when the disk lets go of it.
   void *at = shmat(shmget(key, 0, 0), nullptr, SHM_RDONLY);
   ASSERT_NE(at, reinterpret_cast<void *>(-1));
   const std::unique_ptr<void, int (*)(const void *)> view(at, shmdt);
   auto *meta = static_cast<zu_shm_meta_t *>(at);
   if (active) {
      sync_start(d, SYNCTYPE_DRL, 0);
   }
   const uint64_t grown = kCapacity + kGiB;
   ASSERT_EQ(vmiofHostDiskGrow(d, grown, nullptr), VMIOF_SUCCESS);
   const std::string data(4096, 'p');
   ASSERT_EQ(vmiofHostGuestWrite(d, data.data(), data.size(), kCapacity), VMIOF_SUCCESS);
   ASSERT_EQ(vmiofHostGuestWrite(d, data.data(), data.size(), grown - data.size()), VMIOF_SUCCESS);

   for (const RingRec &w : ring_writes(meta)) {
      EXPECT_LT(w.sector, kCapacity / 512) << "a write past the old end reached the ring";
   }
   if (active) {
      const std::vector<RingRec> recs = ring(meta);
      ASSERT_FALSE(recs.empty());
      EXPECT_EQ(recs.back().marker, static_cast<uint32_t>(LI_PAUSED));
   }
   for (uint64_t off : {kCapacity, grown - data.size()}) {
      const uint64_t bit = off / kRegion;
      EXPECT_TRUE(map_bit(file_bytes(sidecar_path(d, 1), ZU_DRL_MAP_OFF + bit / 8, 1), bit % 8)) << off;
   }

   // The disk was the process's only one: its segment went with the old
   // connection, and the daemon made its CG anew.
   Answers a;
   a.shm_key = new_key();
   const Seen s = serve(a);
   ASSERT_EQ(s.connect_req.size(), sizeof(zu_li_connect_req_t));
   EXPECT_EQ(field_at<uint64_t>(s.connect_req, 144), grown);
   EXPECT_TRUE(s.acked);
   EXPECT_TRUE(log.contains("disk grew from " + std::to_string(kCapacity) + " to " + std::to_string(grown) +
                            " bytes, connecting to daemon again to announce it"));
}

INSTANTIATE_TEST_SUITE_P(LiState, GrownDiskLink, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                            return std::string(i.param ? "active" : "paused");
                         });

// A disk closed for business when it grows (stunned) stays closed: no
// connection is tried before the unstun, whose connection carries the new
// size.
TEST_F(DaemonLink, ADiskStunnedWhenItGrowsAnnouncesItsNewSizeAtTheUnstun)
{
   configure("\tFEATURE_SUPPORT = 1\n");
   VMIOF_DiskHandle d = connected(false);
   const VMIOF_DiskStunInfo stun = {};
   ASSERT_EQ(vmiofHostOpStun(d, &stun), VMIOF_SUCCESS);
   EXPECT_EQ(next_reply(), static_cast<uint32_t>(LI_CLOSE));
   const uint64_t grown = kCapacity + kGiB;
   ASSERT_EQ(vmiofHostDiskGrow(d, grown, nullptr), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return log.contains("ignoring state transition to PAUSE_DAEMON_DISC"); }));
   ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
   pthread_mutex_lock(&svd->li_state_mutex);
   EXPECT_EQ(svd->pause_type, static_cast<uint32_t>(PAUSE_LI_CLOSE));
   pthread_mutex_unlock(&svd->li_state_mutex);
   pthread_mutex_lock(&svd->conn_mutex);
   EXPECT_EQ(svd->is_daemon_conn_timer_set, 0u);
   pthread_mutex_unlock(&svd->conn_mutex);

   vmiofHostOpUnstun(d);
   // The disk was the process's only one: its segment went with the old
   // connection, and the daemon made its CG anew.
   Answers a;
   a.shm_key = new_key();
   const Seen s = serve(a);
   ASSERT_EQ(s.connect_req.size(), sizeof(zu_li_connect_req_t));
   EXPECT_EQ(field_at<uint64_t>(s.connect_req, 144), grown);
   EXPECT_TRUE(s.acked);
}

// A message the filter does not handle is ignored with its payload; one
// longer than a sane bound takes the connection down (and a new one comes).
TEST_F(DaemonLink, UnknownMessagesAreSkippedAndAnInsaneLengthDisconnects)
{
   connected();
   const std::string junk(3000, 'j');
   for (uint32_t type : {0u, 1u, 3u, 23u, 999u}) {
      ASSERT_TRUE(daemon->send_msg(type, junk.data(), junk.size()));
   }
   const char ip[] = "10.0.0.1";
   ASSERT_TRUE(daemon->send_msg(UPDATE_GW_IP, ip, sizeof ip));
   uint32_t type = 0;
   ASSERT_TRUE(daemon->read_msg(&type));
   EXPECT_EQ(type, static_cast<uint32_t>(ACK_UPDATE_GW_IP));
   EXPECT_EQ(log.matching("received unexpected msg type").size(), 5u);

   ASSERT_TRUE(daemon->send_msg(UPDATE_GW_IP, nullptr, 0, 64ull << 30));
   EXPECT_TRUE(daemon->ends());
   EXPECT_TRUE(log.contains("payload of 68719476736 bytes from daemon is beyond"));
   // The lost-daemon pause reconnects 5 s (50 ms here) later.
   Answers a;
   EXPECT_TRUE(serve(a).words.size() >= 2);
}

// A daemon that stops in the middle of a message holds the receive, and with
// it conn_mutex, only for the link's budget: then it counts as lost, the
// socket goes, and the disk reconnects.
TEST_F(DaemonLink, DaemonStoppingInTheMiddleOfAMessageCountsAsLost)
{
   LinkBudget budget(1);
   VMIOF_DiskHandle d = connected();
   const zu_li_msg_hdr_t hdr = {SMAP_SWITCH, sizeof(zu_li_map_switch_t)};
   const uint32_t half = 4242;  // persist_id of the payload, and no more
   ASSERT_TRUE(daemon->send(&hdr, sizeof hdr));
   ASSERT_TRUE(daemon->send(&half, sizeof half));
   ASSERT_TRUE(daemon->ends(20000)) << "the filter still waits for the rest of the message";
   EXPECT_TRUE(log.contains("recv failed, daemon sent nothing for 1 seconds"));
   // The lost-daemon pause reconnects 5 s (50 ms here) later.
   Answers a;
   EXPECT_TRUE(serve(a).words.size() >= 2);
   ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
   pthread_mutex_lock(&svd->li_state_mutex);
   const uint32_t pause = svd->pause_type;
   pthread_mutex_unlock(&svd->li_state_mutex);
   EXPECT_EQ(pause, static_cast<uint32_t>(PAUSE_DAEMON_DISC));
}

// TRACK_ON is acknowledged by the pause; a switch refused while paused still
// records its persist id in the header.
TEST_F(DaemonLink, TrackOnIsAcknowledgedAndASwitchWhilePausedIsRefusedButRecorded)
{
   VMIOF_DiskHandle d = connected();
   ASSERT_TRUE(daemon->send_msg(TRACK_ON));
   uint32_t type = 0;
   ASSERT_TRUE(daemon->read_msg(&type));
   EXPECT_EQ(type, static_cast<uint32_t>(ACK_TRACK_ON));
   const zu_li_map_switch_t sw = {4242, 3};
   ASSERT_TRUE(daemon->send_msg(SMAP_SWITCH, &sw, sizeof sw));
   ASSERT_TRUE(daemon->read_msg(&type));
   EXPECT_EQ(type, static_cast<uint32_t>(NACK_SMAP_SWITCH));
   EXPECT_EQ(header(d).source_persist_id, 4242u);
   // SYNC_START of an unknown type gets no answer at all (once the first
   // full sync of new sidecars is no longer due).
   zu_disk_instance(d)->sidecar_hdr->feature_flags &= static_cast<uint8_t>(~ZU_FEATURE_NEW_SIDECAR);
   const zu_li_sync_start_t ss = {7, 0, 0};
   ASSERT_TRUE(daemon->send_msg(SYNC_START, &ss, sizeof ss));
   EXPECT_EQ(daemon->read(1, 300), "");
   EXPECT_TRUE(log.contains("unexpected sync type 7 received from daemon"));
}

// A callback that finds the daemon gone removes its own poll, so that
// removing the poll no longer waits for it; the disk's close must still wait
// for it before the disk's records are freed.  The callback is held on its
// error path for up to a second while the disk closes.
struct HeldFailure {
   std::mutex mu;
   std::condition_variable cv;
   bool held = false;
   bool closed = false;
   bool closed_while_held = false;
};
HeldFailure *g_held_failure = nullptr;

TEST_F(DaemonLink, CloseWaitsForAPollCallbackThatDroppedTheConnection)
{
   VMIOF_DiskHandle d = connected();
   HeldFailure h;
   g_held_failure = &h;
   zu_daemon_poll_fail_hook = [](zu_instance_id_t *) {
      HeldFailure *f = g_held_failure;
      std::unique_lock<std::mutex> lock(f->mu);
      if (f->held) {
         return;
      }
      f->held = true;
      f->cv.notify_all();
      f->closed_while_held = f->cv.wait_for(lock, std::chrono::seconds(1), [f] { return f->closed; });
   };
   daemon->close_conn();
   {
      std::unique_lock<std::mutex> lock(h.mu);
      ASSERT_TRUE(h.cv.wait_for(lock, std::chrono::seconds(10), [&] { return h.held; }));
   }
   std::thread closer([&] {
      vmiofHostOpClose(d);
      std::lock_guard<std::mutex> lock(h.mu);
      h.closed = true;
      h.cv.notify_all();
   });
   closer.join();
   zu_daemon_poll_fail_hook = nullptr;
   g_held_failure = nullptr;
   EXPECT_FALSE(h.closed_while_held);
}

// The first SYNC_START after the sidecars were made runs a full sync,
// whatever type the daemon asks: new sidecars know nothing of what the
// replica holds, so the data already on the disk must go.  The next one
// follows the daemon's type.
TEST_F(DaemonLink, FirstSyncStartOfNewSidecarsIsFullThenTheDaemonsTypeHolds)
{
   VMIOF_DiskHandle d = connected();
   const std::string before(64 * 1024, 'o');
   put_disk_bytes(d, 3 * kMiB, before);
   ASSERT_TRUE(new_sidecar_bit(d));

   sync_start(d, SYNCTYPE_DRL, 0);
   EXPECT_FALSE(new_sidecar_bit(d));
   EXPECT_EQ(ring_markers(), (std::vector<uint32_t>{FULL_SYNC_START, FULL_SYNC_END}));
   const auto writes = ring_writes();
   ASSERT_EQ(writes.size(), 1u) << "the data the disk held never reached the ring";
   EXPECT_EQ(writes[0].sector, 3 * kMiB / 512);
   EXPECT_EQ(writes[0].data, before);

   ASSERT_TRUE(daemon->send_msg(TRACK_ON));
   EXPECT_EQ(next_reply(), static_cast<uint32_t>(ACK_TRACK_ON));
   sync_start(d, SYNCTYPE_DRL, 0);
   const auto markers = ring_markers();
   ASSERT_EQ(markers.size(), 5u);
   EXPECT_EQ(markers[2], static_cast<uint32_t>(LI_PAUSED));
   EXPECT_EQ(markers[3], static_cast<uint32_t>(DRL_SYNC_START));
   EXPECT_EQ(markers[4], static_cast<uint32_t>(DRL_SYNC_END));
}

// A gateway that was provisioned anew has not persisted what the target maps
// hold: a differential SYNC_START that says so reads those regions too; one
// that does not leaves them to the persistence cycle.
class SyncStartReprovisioned : public DaemonLink, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SyncStartReprovisioned, ReadsTheTargetMapsRegionsOnlyForAReprovisionedGateway)
{
   const uint32_t reprovisioned = GetParam();
   VMIOF_DiskHandle d = connected();
   zu_disk_instance(d)->sidecar_hdr->feature_flags &= static_cast<uint8_t>(~ZU_FEATURE_NEW_SIDECAR);
   const uint64_t region = 40;
   const std::string unpersisted(64 * 1024, 't');
   put_disk_bytes(d, region * 64 * 1024, unpersisted);
   mark_map(d, ZU_TGT_MAP_A, region);

   sync_start(d, SYNCTYPE_DRL, reprovisioned);
   EXPECT_EQ(ring_markers(), (std::vector<uint32_t>{DRL_SYNC_START, DRL_SYNC_END}));
   const auto writes = ring_writes();
   if (reprovisioned == 0) {
      EXPECT_TRUE(writes.empty());
   } else {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].sector, region * 64 * 1024 / 512);
      EXPECT_EQ(writes[0].data, unpersisted);
   }
}

INSTANTIATE_TEST_SUITE_P(Flag, SyncStartReprovisioned, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                            return std::string(i.param != 0 ? "reprovisioned" : "same_gateway");
                         });

// ------------------------------------------------ a daemon that never answers

struct HostOp {
   const char *name;
   bool close;  // close the disk, else stun it
};

void PrintTo(const HostOp &op, std::ostream *os)
{
   *os << op.name;
}

// The host's close or stun of d, on a thread of its own; *returned once it
// has returned.
std::thread close_or_stun(VMIOF_DiskHandle d, bool close, std::atomic<bool> *returned)
{
   return std::thread([=] {
      if (close) {
         vmiofHostOpClose(d);
      } else {
         vmiofHostOpStun(d, nullptr);
      }
      returned->store(true);
   });
}

class DaemonThatNeverAnswers : public DaemonLink, public ::testing::WithParamInterface<HostOp> {};

// A daemon that accepts the connection, reads HELLO_LI and the pending-task
// request and never answers holds the connection attempt, for the
// handshake's budget, on the handshake work group, where the quiesce worker
// queues too.  A stun or close that has to wait for a write in flight pauses
// the LI through that worker; it must end the attempt instead of waiting
// behind it.  The bound is well below the handshake's 100 s budget.
TEST_P(DaemonThatNeverAnswers, HoldsNoStunOrCloseOfADiskWithAWriteInFlight)
{
   const HostOp op = GetParam();
   configure();
   VMIOF_DiskHandle d = business();
   ASSERT_TRUE(daemon->accept());
   ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(HELLO_LI));
   ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(ZU_LI_REQ_PENDING_TASK));
   zu_li_pending_task_req_t req;
   ASSERT_TRUE(daemon->read_rec(&req));

   HeldWrites held(d);
   zutest::GuestIo w;
   ASSERT_EQ(w.start(d, kMiB, 0x5a), VMIOF_SUCCESS);
   ASSERT_TRUE(held.wait_held());
   std::atomic<bool> returned{false};
   std::thread host = close_or_stun(d, op.close, &returned);
   // The pause is queued and waits for the write, whose completion arms the
   // quiesce timer.
   EXPECT_TRUE(eventually([&] { return log.contains("waiting for inflight active IOs to finish"); }));
   held.release();
   const bool ended = host_call_returns(&host, returned, std::chrono::seconds(30));
   EXPECT_TRUE(ended) << op.name << " still waits behind the connection attempt";
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }));
   EXPECT_EQ(w.status.load(), VMIOF_SUCCESS);
   if (!ended) {
      return;
   }
   // The attempt was cut short: its socket closed, no other attempt follows.
   EXPECT_TRUE(daemon->ends());
   if (op.close) {
      EXPECT_EQ(zu_disk_instance(d), nullptr);
      return;
   }
   // Nothing of the stun holds the next attempts back: the unstun connects.
   vmiofHostOpUnstun(d);
   Answers a;
   a.shm_key = new_key();
   EXPECT_TRUE(serve(a).acked);
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonThatNeverAnswers,
                         ::testing::Values(HostOp{"stun", false}, HostOp{"close", true}),
                         [](const ::testing::TestParamInfo<HostOp> &i) { return std::string(i.param.name); });

// ------------------------------------------- a daemon that trickles its answer

// What the host does while the handshake's answer trickles in.
enum class TrickledOp { stun, close, snapshot_prepare };

struct TrickleRow {
   const char *name;
   TrickledOp op;
};

void PrintTo(const TrickleRow &row, std::ostream *os)
{
   *os << row.name;
}

class DaemonThatTricklesTheHandshake : public DaemonLink, public ::testing::WithParamInterface<TrickleRow> {};

// A daemon that sends the pending-task answer a byte a second, each within
// the grace that lets a busy daemon finish a runtime message, must not hold
// a stun, a close or a snapshot's PREPARE (and the guest writes held behind
// its pause) for the 72 s its answer takes, nor for the handshake's 100 s
// budget: a handshake cut short is dropped whole, so it ends at the first try
// that moves nothing.  The bound is well below both.
TEST_P(DaemonThatTricklesTheHandshake, HoldsNoStunCloseOrPrepareForTheHandshakesBudget)
{
   const TrickleRow row = GetParam();
   constexpr auto kBound = std::chrono::seconds(10);
   configure();
   VMIOF_DiskHandle d = business();
   ASSERT_TRUE(daemon->accept());
   ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(HELLO_LI));
   ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(ZU_LI_REQ_PENDING_TASK));
   zu_li_pending_task_req_t req;
   ASSERT_TRUE(daemon->read_rec(&req));
   std::atomic<bool> ended{false};
   std::thread host;
   zutest::GuestIo w;
   if (row.op == TrickledOp::snapshot_prepare) {
      ASSERT_EQ(host_event(d, true, VMIOF_SNAPSHOT_PREPARE, [](VMIOF_DiskHandle, uint32_t) {},
                           [](VMIOF_DiskHandle, VMIOF_Status) {}),
                VMIOF_ASYNC);
      // Held from the PREPARE until its pause has run.
      ASSERT_EQ(w.start(d, kMiB, 0x5a), VMIOF_SUCCESS);
   } else {
      host = close_or_stun(d, row.op == TrickledOp::close, &ended);
      ASSERT_TRUE(eventually([&] { return log.contains("closing for business"); }));
   }
   auto done = [&] { return row.op == TrickledOp::snapshot_prepare ? w.done.load() == 1 : ended.load(); };
   const zu_li_pending_task_resp_t resp = {};
   const char *bytes = reinterpret_cast<const char *>(&resp);
   const auto t0 = std::chrono::steady_clock::now();
   bool in_time = false;
   for (size_t next = 0; !(in_time = done()) && std::chrono::steady_clock::now() - t0 < kBound; next++) {
      if (next < sizeof resp && !daemon->send(bytes + next, 1)) {
         break;  // the filter dropped the attempt
      }
      eventually(done, std::chrono::seconds(1));
   }
   // Once the attempt is dropped, the pause still has to run (a slow machine
   // takes its time); the whole stays well below the 72 s the answer takes.
   in_time = in_time || eventually(done, kBound);
   EXPECT_TRUE(in_time) << row.name << " waits behind a handshake whose answer trickles in";
   daemon->close_conn();  // the attempt fails, and whatever waits with it
   EXPECT_TRUE(eventually(done, std::chrono::seconds(120)));
   if (host.joinable()) {
      host.join();
   }
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonThatTricklesTheHandshake,
                         ::testing::Values(TrickleRow{"stun", TrickledOp::stun}, TrickleRow{"close", TrickledOp::close},
                                           TrickleRow{"snapshot_prepare", TrickledOp::snapshot_prepare}),
                         [](const ::testing::TestParamInfo<TrickleRow> &i) { return std::string(i.param.name); });

// A daemon that answers every record of the handshake in four pieces, each
// within the grace, the whole record within the abort limit, must not hold a
// stun for the three answers together (each transfer's limit in turn): the
// stun ends the handshake at its first try that moves nothing.
TEST_F(DaemonLink, AStunEndsAHandshakeWhoseEveryAnswerTricklesInWithinTheLimit)
{
   VMIOF_DiskHandle d = business();  // no configuration: the daemon sends it
   ASSERT_TRUE(daemon->accept());
   ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(HELLO_LI));
   ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(ZU_LI_REQ_CONF));
   zu_li_conf_req_t creq;
   ASSERT_TRUE(daemon->read_rec(&creq));
   std::atomic<bool> ended{false};
   const auto t0 = std::chrono::steady_clock::now();
   std::thread host = close_or_stun(d, false, &ended);
   ASSERT_TRUE(eventually([&] { return log.contains("closing for business"); }));
   auto trickle = [&](const void *rec, size_t len) {
      const char *b = static_cast<const char *>(rec);
      const size_t q = len / 4;
      for (int i = 0; i < 4; i++) {
         const size_t n = i < 3 ? q : len - 3 * q;
         if (i > 0) {
            eventually([&] { return ended.load(); }, std::chrono::milliseconds(1250));
         }
         if (!daemon->send(b + i * q, n)) {
            return false;
         }
      }
      return true;
   };
   // Each answer in turn, until the filter drops the attempt.
   zu_li_conf_resp_t conf = {};
   conf.status = ZU_LI_CONF_OK;
   conf.conf = conf_record(kCapacity);
   conf.disk_type = 1;
   const zu_li_pending_task_resp_t task = {};
   const zu_li_connect_resp_t resp = {0, new_key()};
   zu_li_pending_task_req_t preq;
   const bool answered = trickle(&conf, sizeof conf) &&
                         daemon->read_word() == static_cast<uint32_t>(ZU_LI_REQ_PENDING_TASK) &&
                         daemon->read_rec(&preq) && trickle(&task, sizeof task) &&
                         daemon->read_word() == static_cast<uint32_t>(ZU_LI_REQ_CONNECT) &&
                         daemon->read(sizeof(zu_li_connect_req_t)).size() == sizeof(zu_li_connect_req_t) &&
                         trickle(&resp, sizeof resp);
   EXPECT_FALSE(answered) << "the handshake outlived the abort limit";
   EXPECT_TRUE(eventually([&] { return ended.load(); }, std::chrono::seconds(30)));
   const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
   daemon->close_conn();
   host.join();
   EXPECT_LT(held.count(), 2 * ZU_XFER_ABORT_LIMIT_US / 1000) << "stun held " << held.count() << " ms behind one handshake";
}

// A snapshot's PREPARE raised while the daemon prepares its connect answer
// drops the attempt whole, the answer unread: the filter references no
// segment and keeps its slot, the daemon gets no acknowledgement (and so
// never takes the disk for connected), the PREPARE completes, a write made
// while paused is tracked, and after the event the disk connects again.
TEST_F(DaemonLink, APrepareDuringTheConnectAnswerDropsTheAttemptWholeAndConnectsAfterTheEvent)
{
   configure();
   VMIOF_DiskHandle d = business();
   ASSERT_TRUE(daemon->accept());
   ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(HELLO_LI));
   ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(ZU_LI_REQ_PENDING_TASK));
   zu_li_pending_task_req_t preq;
   ASSERT_TRUE(daemon->read_rec(&preq));
   daemon->send_rec(zu_li_pending_task_resp_t{});
   ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(ZU_LI_REQ_CONNECT));
   ASSERT_EQ(daemon->read(sizeof(zu_li_connect_req_t)).size(), sizeof(zu_li_connect_req_t));
   ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
   const int32_t ndx_before = zu_svd_ndx(zu_disk_instance(d));
   std::atomic<int> calls{0};
   static std::atomic<int> *s_calls;
   s_calls = &calls;
   ASSERT_EQ(host_event(d, true, VMIOF_SNAPSHOT_PREPARE, [](VMIOF_DiskHandle, uint32_t) {},
                        [](VMIOF_DiskHandle, VMIOF_Status) { s_calls->fetch_add(1); }),
             VMIOF_ASYNC);
   ASSERT_TRUE(eventually([&] { return log.contains("abort read_response"); }));
   // The answer comes a moment late, and no acknowledgement follows.
   const zu_li_connect_resp_t resp = {7, new_key()};
   daemon->send(&resp, sizeof resp);
   zu_li_connect_ack_t ack;
   EXPECT_FALSE(daemon->read_rec(&ack));
   ASSERT_TRUE(eventually([&] { return calls.load() > 0; }, std::chrono::seconds(30)));
   EXPECT_EQ(svd->is_shm_referenced, 0);
   EXPECT_EQ(zu_shm_attach_refcnt, 0);
   EXPECT_EQ(zu_svd_ndx(zu_disk_instance(d)), ndx_before);
   EXPECT_EQ(std::atomic_ref<int32_t>(svd->daemon_sockfd).load(), -1);
   const uint64_t bit = 5;
   const std::vector<uint8_t> buf(4096, 0x3c);
   ASSERT_EQ(vmiofHostGuestWrite(d, buf.data(), buf.size(), bit * kRegion), VMIOF_SUCCESS);
   EXPECT_TRUE(eventually([&] { return map_bit(file_bytes(sidecar_path(d, 1), ZU_DRL_MAP_OFF + bit / 8, 1), bit % 8); }));
   EXPECT_EQ(host_event(d, true, VMIOF_SNAPSHOT_NOTIFY, [](VMIOF_DiskHandle, uint32_t) {},
                        [](VMIOF_DiskHandle, VMIOF_Status) {}),
             VMIOF_SUCCESS);
   vmiofHostOpUnstun(d);
   Answers a;
   a.shm_key = new_key();
   const Seen s = serve(a);
   EXPECT_TRUE(s.acked);
   EXPECT_TRUE(eventually([&] { return log.contains("successfully setup poll for daemon socket"); }));
   EXPECT_EQ(svd->is_shm_referenced, 1);
}

// ------------------------------------------------ a connected daemon that stops

// How a connected daemon stops, and the exchange of the filter it leaves
// waiting for its budget.
enum class DaemonStop {
   reading,           // with the link full: the pause's own LI_CLOSE finds no room
   reading_track_on,  // the same after TRACK_ON: its acknowledgement, sent by the quiesce worker, finds none
   mid_message,       // the poll callback has begun a message and waits for its rest under conn_mutex
};

struct StopRow {
   const char *name;
   DaemonStop stop;
   bool close;  // close the disk, else stun it
};

void PrintTo(const StopRow &row, std::ostream *os)
{
   *os << row.name;
}

class ConnectedDaemonThatStops : public DaemonLink, public ::testing::WithParamInterface<StopRow> {};

// A stun or close waits for the quiesce worker (its pause runs there, or
// behind it) and, to disconnect, for conn_mutex: a daemon that stops must not
// hold either for the link's budget.  The exchange is cut short instead, and
// the daemon counts as lost, the disk's writes tracked as after any lost
// daemon.  The bound is well below the budget.
TEST_P(ConnectedDaemonThatStops, HoldsNoStunOrCloseForTheLinksBudget)
{
   const StopRow row = GetParam();
   LinkBudget budget(120);
   VMIOF_DiskHandle d = connected();
   ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
   const std::string sidecar = sidecar_path(d, 1);
   const uint64_t bit = 3;
   const std::vector<uint8_t> buf(4096, 0x3c);
   ASSERT_EQ(vmiofHostGuestWrite(d, buf.data(), buf.size(), bit * kRegion), VMIOF_SUCCESS);
   if (row.stop != DaemonStop::mid_message) {
      ASSERT_GT(fill_send_side(std::atomic_ref<int32_t>(svd->daemon_sockfd).load()), 0u);
   }
   if (row.stop == DaemonStop::reading_track_on) {
      ASSERT_TRUE(daemon->send_msg(TRACK_ON));
      ASSERT_TRUE(eventually([&] { return log.contains("sending ACK_TRACK_ON to daemon"); }));
   } else if (row.stop == DaemonStop::mid_message) {
      ASSERT_NO_FATAL_FAILURE(send_half_message(svd, 4242));
   }
   std::atomic<bool> returned{false};
   std::thread host = close_or_stun(d, row.close, &returned);
   const bool ended = host_call_returns(&host, returned, std::chrono::seconds(60));
   EXPECT_TRUE(ended) << row.name << " waits out the link's budget";
   if (!ended) {
      return;
   }
   // Cut short while the LI closes, and taken as a lost daemon: the socket
   // is closed.
   switch (row.stop) {
   case DaemonStop::reading:
      EXPECT_TRUE(log.contains("can't send close msg to daemon"));
      break;
   case DaemonStop::reading_track_on:
      EXPECT_TRUE(log.contains("send cut short"));
      EXPECT_TRUE(log.contains("failed to send LI_ACK_TRACK_ON to daemon"));
      break;
   case DaemonStop::mid_message:
      EXPECT_TRUE(log.contains("recv cut short"));
      break;
   }
   EXPECT_TRUE(daemon->ends_after_unread());
   // The write the daemon never took stays tracked for the next sync.
   EXPECT_TRUE(map_bit(file_bytes(sidecar, ZU_DRL_MAP_OFF + bit / 8, 1), bit % 8));
   if (row.close) {
      EXPECT_EQ(zu_disk_instance(d), nullptr);
      return;
   }
   pthread_mutex_lock(&svd->li_state_mutex);
   const uint32_t pause = svd->pause_type;
   pthread_mutex_unlock(&svd->li_state_mutex);
   EXPECT_EQ(pause, static_cast<uint32_t>(PAUSE_LI_CLOSE));
   // The unstun connects again.
   vmiofHostOpUnstun(d);
   Answers a;
   a.shm_key = new_key();
   EXPECT_TRUE(serve(a).acked);
}

// clang-format off
const StopRow kStopRows[] = {
   {"stun_stopped_reading",                DaemonStop::reading,          false},
   {"close_stopped_reading",               DaemonStop::reading,          true},
   {"stun_stopped_reading_after_track_on",  DaemonStop::reading_track_on, false},
   {"close_stopped_reading_after_track_on", DaemonStop::reading_track_on, true},
   {"stun_stopped_mid_message",            DaemonStop::mid_message,      false},
   {"close_stopped_mid_message",           DaemonStop::mid_message,      true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, ConnectedDaemonThatStops, ::testing::ValuesIn(kStopRows),
                         [](const ::testing::TestParamInfo<StopRow> &i) { return std::string(i.param.name); });

// ----------------------------------- an event's PREPARE against a stuck daemon

// What the daemon does while a snapshot or a VM migration is prepared.
enum class StuckDaemon {
   never_answers,     // accepted the attempt, read the pending-task request, silent; a write in flight
   stopped_reading,   // connected, the link full: the pause's own LI_CLOSE finds no room
   stopped_after_track_on,  // the same after TRACK_ON: its acknowledgement, sent by the quiesce worker, finds none
   // connected: the poll callback waits for the rest of a message under
   // conn_mutex (the pause's own disconnect cuts that wait short anyway: a
   // guard that it stays so)
   stopped_mid_message,
};

// The events prepared: a snapshot, a VM migration, or both at once (each
// queues a pause of its own).
enum class Prepared { snapshot, migration, both };

struct PrepareRow {
   const char *name;
   StuckDaemon daemon;
   Prepared events;
};

void PrintTo(const PrepareRow &row, std::ostream *os)
{
   *os << row.name;
}

// The host's completion of the event, and what it said.
struct EventCompletion {
   static inline std::atomic<int> calls{0};
   static inline std::atomic<VMIOF_Status> status{-1};
   static void completed(VMIOF_DiskHandle, VMIOF_Status st)
   {
      status.store(st);
      calls.fetch_add(1);
   }
   static void progress(VMIOF_DiskHandle, uint32_t) {}
};

class EventPrepareAgainstAStuckDaemon : public DaemonLink, public ::testing::WithParamInterface<PrepareRow> {
protected:
   EventPrepareAgainstAStuckDaemon()
   {
      EventCompletion::calls.store(0);
      EventCompletion::status.store(-1);
   }

   static VMIOF_Status event(VMIOF_DiskHandle d, bool snapshot, uint32_t phase)
   {
      return host_event(d, snapshot, phase, EventCompletion::progress, EventCompletion::completed);
   }
};

// A snapshot's or a migration's PREPARE pauses the LI through a quiesce task,
// which runs on the handshake work group behind a connection attempt that
// waits for a silent daemon, and which disconnects through conn_mutex and the
// link: the PREPARE must end the attempt, or the exchange, as a stun does,
// not wait out the handshake's or the link's budget (100 s, 120 s here).  The
// bound is well below both.  The disk tracks its writes meanwhile, and once
// the event is over it connects again.  Both events prepared at once queue a
// pause each: both complete, and only once both pauses have run does the
// disk stop cutting its attempts short, so that it connects after the
// events.
TEST_P(EventPrepareAgainstAStuckDaemon, CompletesSoonKeepsTheWritesTrackedAndConnectsAgainAfterwards)
{
   const PrepareRow row = GetParam();
   LinkBudget budget(120);
   VMIOF_DiskHandle d = nullptr;
   uint64_t bit = 3;
   std::unique_ptr<HeldWrites> held;
   zutest::GuestIo w;
   if (row.daemon == StuckDaemon::never_answers) {
      configure();
      d = business();
      ASSERT_TRUE(daemon->accept());
      ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(HELLO_LI));
      ASSERT_EQ(daemon->read_word(), static_cast<uint32_t>(ZU_LI_REQ_PENDING_TASK));
      zu_li_pending_task_req_t req;
      ASSERT_TRUE(daemon->read_rec(&req));
      held = std::make_unique<HeldWrites>(d);
      bit = kMiB / kRegion;
      ASSERT_EQ(w.start(d, bit * kRegion, 0x5a), VMIOF_SUCCESS);
      ASSERT_TRUE(held->wait_held());
   } else {
      d = connected();
      ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
      const std::vector<uint8_t> buf(4096, 0x3c);
      ASSERT_EQ(vmiofHostGuestWrite(d, buf.data(), buf.size(), bit * kRegion), VMIOF_SUCCESS);
      if (row.daemon == StuckDaemon::stopped_mid_message) {
         ASSERT_NO_FATAL_FAILURE(send_half_message(svd, 4242));
      } else {
         ASSERT_GT(fill_send_side(std::atomic_ref<int32_t>(svd->daemon_sockfd).load()), 0u);
      }
      if (row.daemon == StuckDaemon::stopped_after_track_on) {
         ASSERT_TRUE(daemon->send_msg(TRACK_ON));
         ASSERT_TRUE(eventually([&] { return log.contains("sending ACK_TRACK_ON to daemon"); }));
      }
   }
   ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
   const std::string sidecar = sidecar_path(d, 1);

   // Each event by its kind: true for a snapshot.
   std::vector<bool> kinds;
   if (row.events != Prepared::migration) {
      kinds.push_back(true);
   }
   if (row.events != Prepared::snapshot) {
      kinds.push_back(false);
   }
   for (const bool snapshot : kinds) {
      ASSERT_EQ(event(d, snapshot, snapshot ? VMIOF_SNAPSHOT_PREPARE : VMIOF_MIGRATION_PREPARE), VMIOF_ASYNC);
   }
   if (held) {
      held->release();  // its completion lets the pauses run
   }
   const auto all_completed = [&] { return EventCompletion::calls.load() >= static_cast<int>(kinds.size()); };
   const bool completed = eventually(all_completed, std::chrono::seconds(30));
   EXPECT_TRUE(completed) << row.name << ": the PREPARE waits out the daemon's budget";
   if (held) {
      ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }));
      EXPECT_EQ(w.status.load(), VMIOF_SUCCESS);
   }
   if (!completed) {
      daemon->close_conn();  // the exchange fails, and the pauses run
      ASSERT_TRUE(eventually(all_completed, std::chrono::seconds(150)));
      return;
   }
   EXPECT_EQ(EventCompletion::status.load(), VMIOF_SUCCESS);
   // Cut short, and the socket closed.
   switch (row.daemon) {
   case StuckDaemon::never_answers:
      EXPECT_TRUE(daemon->ends());
      break;
   case StuckDaemon::stopped_reading:
      EXPECT_TRUE(log.contains("can't send close msg to daemon"));
      EXPECT_TRUE(daemon->ends_after_unread());
      break;
   case StuckDaemon::stopped_after_track_on:
      EXPECT_TRUE(log.contains("send cut short"));
      EXPECT_TRUE(daemon->ends_after_unread());
      break;
   case StuckDaemon::stopped_mid_message:
      EXPECT_TRUE(log.contains("recv cut short"));
      EXPECT_TRUE(daemon->ends_after_unread());
      break;
   }
   EXPECT_TRUE(map_bit(file_bytes(sidecar, ZU_DRL_MAP_OFF + bit / 8, 1), bit % 8))
      << "the write is not tracked for the next sync";
   pthread_mutex_lock(&svd->li_state_mutex);
   const uint32_t pause = svd->pause_type;
   pthread_mutex_unlock(&svd->li_state_mutex);
   EXPECT_EQ(pause, static_cast<uint32_t>(PAUSE_EVENT));

   // The events end (a migration that did not happen is failed; a snapshot
   // is taken), and the unstun connects as after a stun.
   for (const bool snapshot : kinds) {
      EXPECT_EQ(event(d, snapshot, snapshot ? VMIOF_SNAPSHOT_NOTIFY : VMIOF_MIGRATION_FAIL), VMIOF_SUCCESS);
   }
   vmiofHostOpUnstun(d);
   Answers a;
   a.shm_key = new_key();
   EXPECT_TRUE(serve(a).acked);
}

// clang-format off
const PrepareRow kPrepareRows[] = {
   {"snapshot_daemon_never_answers",            StuckDaemon::never_answers,          Prepared::snapshot},
   {"migration_daemon_never_answers",           StuckDaemon::never_answers,          Prepared::migration},
   {"snapshot_stopped_reading",                 StuckDaemon::stopped_reading,        Prepared::snapshot},
   {"migration_stopped_reading",                StuckDaemon::stopped_reading,        Prepared::migration},
   {"snapshot_stopped_reading_after_track_on",  StuckDaemon::stopped_after_track_on, Prepared::snapshot},
   {"migration_stopped_reading_after_track_on", StuckDaemon::stopped_after_track_on, Prepared::migration},
   {"snapshot_stopped_mid_message",             StuckDaemon::stopped_mid_message,    Prepared::snapshot},
   {"migration_stopped_mid_message",            StuckDaemon::stopped_mid_message,    Prepared::migration},
   {"both_daemon_never_answers",                StuckDaemon::never_answers,          Prepared::both},
   {"both_stopped_reading_after_track_on",      StuckDaemon::stopped_after_track_on, Prepared::both},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, EventPrepareAgainstAStuckDaemon, ::testing::ValuesIn(kPrepareRows),
                         [](const ::testing::TestParamInfo<PrepareRow> &i) { return std::string(i.param.name); });

// Two PREPAREs whose pauses a full-sync step parts.  The daemon's SYNC_START
// came between them, so the quiesce worker runs the migration's pause and
// the step, lets the held writes go, and comes back for the snapshot's pause
// 1 s later.  An unstun in that second opens the LI for business again, and
// the attempt it starts lands on the handshake work group before the worker:
// with the snapshot's pause still queued it must end at once, or it waits
// out the handshake's 100 s for a daemon that accepts and never answers
// while the pause, and every write held for it, waits behind it.  The stand-in holds the
// quiesce timer's calls so that the attempt comes first every time.
TEST_F(DaemonLink, ASecondEventPauseLeftForTheNextPassStillCutsShortTheAttemptOfAnUnstun)
{
   EventCompletion::calls.store(0);
   EventCompletion::status.store(-1);
   VMIOF_DiskHandle d = connected();
   ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
   // One step of the full sync: the pass after it runs the snapshot's pause.
   ASSERT_EQ(zu_drl_n_chunks(zu_svd_drl(svd)), 1u);
   vmiofHostTimerHold(zu_svd_quiesce_timer, 1);
   struct Unhold {
      ~Unhold() { vmiofHostTimerHold(zu_svd_quiesce_timer, 0); }
   } unhold;
   const auto armed = [&] {
      pthread_mutex_lock(&svd->svd_io_mutex);
      VMIOF_TimerHandle t = svd->quiesce_timer;
      pthread_mutex_unlock(&svd->svd_io_mutex);
      return t;
   };
   const auto held_call = [&](VMIOF_TimerHandle *out) {
      return eventually([&] {
         *out = armed();
         return *out != nullptr && vmiofHostTimerCallHeld(*out) == 1;
      });
   };
   const auto tasks = [&] {
      pthread_mutex_lock(&svd->svd_io_mutex);
      const uint64_t n = zu_nolock_queue_cnt(&svd->taskq);
      pthread_mutex_unlock(&svd->svd_io_mutex);
      return n;
   };
   const auto pause_type = [&] {
      pthread_mutex_lock(&svd->li_state_mutex);
      const uint32_t p = svd->pause_type;
      pthread_mutex_unlock(&svd->li_state_mutex);
      return p;
   };

   // A write in flight keeps the tasks queued, in this order: the
   // migration's pause, the full sync's step, the snapshot's pause.
   zutest::GuestIo first;
   {
      HeldWrites held(d);
      ASSERT_EQ(first.start(d, kMiB, 0x5a), VMIOF_SUCCESS);
      ASSERT_TRUE(held.wait_held());
      ASSERT_EQ(host_event(d, false, VMIOF_MIGRATION_PREPARE, EventCompletion::progress, EventCompletion::completed),
                VMIOF_ASYNC);
      const zu_li_sync_start_t ss = {SYNCTYPE_FULL, 0, 0};
      ASSERT_TRUE(daemon->send_msg(SYNC_START, &ss, sizeof ss));
      ASSERT_TRUE(eventually([&] { return log.contains("msg LI_SYNC_START processed"); }));
      ASSERT_EQ(host_event(d, true, VMIOF_SNAPSHOT_PREPARE, EventCompletion::progress, EventCompletion::completed),
                VMIOF_ASYNC);
      ASSERT_EQ(tasks(), 3u);
   }
   ASSERT_TRUE(eventually([&] { return first.done.load() == 1; }));

   // The first pass: the migration's pause disconnects, the step runs, and
   // the snapshot's pause (with the end of the full sync behind it) waits
   // for the next pass.
   VMIOF_TimerHandle prompt = nullptr;
   ASSERT_TRUE(held_call(&prompt));
   vmiofHostTimerCallGo(prompt);
   ASSERT_TRUE(eventually([&] { return log.contains("executed full sync task"); }));
   VMIOF_TimerHandle retry = nullptr;
   ASSERT_TRUE(held_call(&retry));
   ASSERT_EQ(tasks(), 2u);
   EXPECT_TRUE(daemon->ends_after_unread());
   // Both events find the LI paused for them and no write held.
   ASSERT_TRUE(eventually([&] { return EventCompletion::calls.load() == 2; }));

   vmiofHostOpUnstun(d);
   bool attempted = false;
   ASSERT_TRUE(eventually(
      [&] {
         attempted = daemon->accept(10);
         return attempted || log.contains("daemon disconnect is waiting-1");
      },
      std::chrono::seconds(20)))
      << "the unstun started no attempt";
   if (attempted) {
      EXPECT_EQ(daemon->read_word(), static_cast<uint32_t>(HELLO_LI));
   }
   EXPECT_FALSE(attempted) << "an attempt connected while the snapshot's pause was queued";
   zutest::GuestIo late;
   ASSERT_EQ(late.start(d, 2 * kMiB, 0x6b), VMIOF_SUCCESS);
   vmiofHostTimerCallGo(retry);
   const bool paused = eventually(
      [&] { return pause_type() == static_cast<uint32_t>(PAUSE_EVENT) && late.done.load() == 1; },
      std::chrono::seconds(30));
   EXPECT_TRUE(paused) << "the snapshot's pause, and the write held for it, wait behind the attempt";
   if (!paused) {
      daemon->close_conn();  // the attempt fails, and the pause runs
      ASSERT_TRUE(eventually([&] { return late.done.load() == 1; }, std::chrono::seconds(150)));
   }
   EXPECT_EQ(late.status.load(), VMIOF_SUCCESS);
   EXPECT_EQ(tasks(), 0u);
   EXPECT_EQ(pause_type(), static_cast<uint32_t>(PAUSE_EVENT));
}

// ------------------------------------------ a daemon whose listen queue is full

// Connections to the LI socket that nobody accepts, made until its listen
// queue takes no more: what a stopped daemon's queue holds once the attempts
// of the host's disks have filled it.  Its own ends stay open until the
// daemon goes on.
class FullListenQueue {
public:
   FullListenQueue()
   {
      char path[ZU_HOST_PATH_MAX];
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      if (zu_host_path(path, sizeof path, ZU_LI_SOCK_PATH) != 0 || strlen(path) >= sizeof addr.sun_path) {
         return;
      }
      memcpy(addr.sun_path, path, strlen(path) + 1);
      while (fds_.size() < 4096) {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         if (fd < 0) {
            return;
         }
         if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            full_ = errno == EAGAIN;
            close(fd);
            return;
         }
         fds_.push_back(fd);
      }
   }
   ~FullListenQueue() { close_ends(); }
   FullListenQueue(const FullListenQueue &) = delete;
   FullListenQueue &operator=(const FullListenQueue &) = delete;

   bool full() const { return full_ && !fds_.empty(); }

   // The daemon goes on: it accepts the connections queued ahead of the
   // filter's and drops them.
   void drain(FakeDaemon &daemon)
   {
      const size_t queued = fds_.size();
      close_ends();
      for (size_t i = 0; i < queued && daemon.accept(1000); i++) {
         daemon.close_conn();
      }
   }

private:
   void close_ends()
   {
      for (int fd : fds_) {
         close(fd);
      }
      fds_.clear();
   }

   std::vector<int> fds_;
   bool full_ = false;
};

// The sockets this process holds.
size_t open_sockets()
{
   size_t n = 0;
   DIR *dir = opendir("/proc/self/fd");
   if (dir == nullptr) {
      return 0;
   }
   char link[64];
   while (const dirent *e = readdir(dir)) {
      const std::string p = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = readlink(p.c_str(), link, sizeof link - 1);
      if (len > 0 && std::string(link, static_cast<size_t>(len)).rfind("socket:", 0) == 0) {
         n++;
      }
   }
   closedir(dir);
   return n;
}

// What the host does while the daemon's queue is full.
enum class QueueOp { none, stun, close, snapshot_prepare, migration_prepare };

struct QueueRow {
   const char *name;
   QueueOp op;
};

void PrintTo(const QueueRow &row, std::ostream *os)
{
   *os << row.name;
}

class DaemonWithAFullQueue : public DaemonLink, public ::testing::WithParamInterface<QueueRow> {
protected:
   DaemonWithAFullQueue()
   {
      EventCompletion::calls.store(0);
      EventCompletion::status.store(-1);
   }
};

// A daemon that accepts nothing (stopped, held in a debugger) leaves its
// listen queue full.  An attempt must then fail and be tried again later,
// not wait in the kernel for room: a stun, a close or a snapshot's or
// migration's PREPARE, each with a write in flight whose pause the quiesce
// worker runs behind the attempt on the handshake work group, returns well
// within any budget, and no attempt leaves a socket behind.  The writes stay
// tracked, and once the daemon goes on the disk connects (after the event,
// or the unstun).
TEST_P(DaemonWithAFullQueue, FailsTheAttemptHoldsNoHostCallAndConnectsOnceTheDaemonGoesOn)
{
   const QueueRow row = GetParam();
   configure();
   FullListenQueue queue;
   ASSERT_TRUE(queue.full());
   const size_t sockets = open_sockets();
   VMIOF_DiskHandle d = business();
   ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
   const std::string sidecar = sidecar_path(d, 1);
   ASSERT_TRUE(eventually([&] { return log.contains("using AF_UNIX socket to communicate with daemon"); }));
   // Attempts that find no room fail, and come again.
   EXPECT_TRUE(eventually([&] { return log.matching("the daemon's LI socket queue is full").size() >= 2; }));

   const uint64_t bit = kMiB / kRegion;
   bool ended = true;
   if (row.op == QueueOp::none) {
      const std::vector<uint8_t> buf(4096, 0x3c);
      ASSERT_EQ(vmiofHostGuestWrite(d, buf.data(), buf.size(), bit * kRegion), VMIOF_SUCCESS);
   } else {
      HeldWrites held(d);
      zutest::GuestIo w;
      ASSERT_EQ(w.start(d, bit * kRegion, 0x5a), VMIOF_SUCCESS);
      ASSERT_TRUE(held.wait_held());
      std::atomic<bool> returned{false};
      std::thread host;
      const bool snapshot = row.op == QueueOp::snapshot_prepare;
      if (row.op == QueueOp::stun || row.op == QueueOp::close) {
         host = close_or_stun(d, row.op == QueueOp::close, &returned);
         EXPECT_TRUE(eventually([&] { return log.contains("waiting for inflight active IOs to finish"); }));
      } else {
         ASSERT_EQ(host_event(d, snapshot, snapshot ? VMIOF_SNAPSHOT_PREPARE : VMIOF_MIGRATION_PREPARE,
                              EventCompletion::progress, EventCompletion::completed),
                   VMIOF_ASYNC);
      }
      held.release();  // its completion lets the pause run
      auto done = [&] { return host.joinable() ? returned.load() : EventCompletion::calls.load() > 0; };
      ended = eventually(done, std::chrono::seconds(30));
      EXPECT_TRUE(ended) << row.name << " waits for room in the daemon's queue";
      if (!ended) {
         queue.drain(*daemon);  // the connect gets in, and the wait ends with the attempt
         EXPECT_TRUE(eventually(done, std::chrono::seconds(150)));
      }
      if (host.joinable()) {
         host.join();
      }
      ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }));
      EXPECT_EQ(w.status.load(), VMIOF_SUCCESS);
   }
   if (!ended) {
      return;
   }
   EXPECT_TRUE(map_bit(file_bytes(sidecar, ZU_DRL_MAP_OFF + bit / 8, 1), bit % 8))
      << "the write is not tracked for the next sync";
   if (row.op != QueueOp::none) {
      // Nothing of the attempts is left: every failed connect closed its socket.
      EXPECT_EQ(open_sockets(), sockets);
   }
   if (row.op == QueueOp::close) {
      EXPECT_EQ(zu_disk_instance(d), nullptr);
      queue.drain(*daemon);
      EXPECT_FALSE(daemon->accept(1500)) << "a closed disk still tries to connect";
      return;
   }
   // No connection is left half made.
   EXPECT_TRUE(eventually([&] { return std::atomic_ref<int32_t>(svd->daemon_sockfd).load() == -1; }));
   if (row.op == QueueOp::snapshot_prepare || row.op == QueueOp::migration_prepare) {
      EXPECT_EQ(EventCompletion::status.load(), VMIOF_SUCCESS);
      pthread_mutex_lock(&svd->li_state_mutex);
      const uint32_t pause = svd->pause_type;
      pthread_mutex_unlock(&svd->li_state_mutex);
      EXPECT_EQ(pause, static_cast<uint32_t>(PAUSE_EVENT));
      const bool snapshot = row.op == QueueOp::snapshot_prepare;
      EXPECT_EQ(host_event(d, snapshot, snapshot ? VMIOF_SNAPSHOT_NOTIFY : VMIOF_MIGRATION_FAIL,
                           EventCompletion::progress, EventCompletion::completed),
                VMIOF_SUCCESS);
   }
   // The daemon goes on, and the disk connects: at its next period while open
   // for business, else at the unstun.
   queue.drain(*daemon);
   if (row.op != QueueOp::none) {
      vmiofHostOpUnstun(d);
   }
   Answers a;
   a.shm_key = new_key();
   EXPECT_TRUE(serve(a).acked);
   EXPECT_TRUE(eventually([&] { return log.contains("successfully setup poll for daemon socket"); }));
}

// clang-format off
const QueueRow kQueueRows[] = {
   {"daemon_goes_on",    QueueOp::none},
   {"stun",              QueueOp::stun},
   {"close",             QueueOp::close},
   {"snapshot_prepare",  QueueOp::snapshot_prepare},
   {"migration_prepare", QueueOp::migration_prepare},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, DaemonWithAFullQueue, ::testing::ValuesIn(kQueueRows),
                         [](const ::testing::TestParamInfo<QueueRow> &i) { return std::string(i.param.name); });

// ----------------------------------------- a busy daemon and a stopped one

// The exchange a stun or close finds under way with the daemon.
enum class UnderWay {
   ack_track_on,     // the link full, TRACK_ON's acknowledgement waits for room; LI_CLOSE follows
   li_close,         // the link full: the close's LI_CLOSE waits for room
   rest_of_message,  // the poll callback has half of an SMAP_SWITCH and waits for the rest
};

struct BusyRow {
   const char *name;
   UnderWay under_way;
   bool busy;   // the daemon moves bytes every few hundred ms, else it has stopped
   bool close;  // close the disk, else stun it
};

void PrintTo(const BusyRow &row, std::ostream *os)
{
   *os << row.name;
}

class BusyOrStoppedDaemon : public DaemonLink, public ::testing::WithParamInterface<BusyRow> {};

// The control messages among bytes the daemon took, past the filler that
// stood for a full link; the notifications the filter sends by itself left
// out.
std::vector<uint32_t> replies_past(const std::string &took, size_t filler)
{
   std::vector<uint32_t> out;
   size_t at = filler;
   zu_li_msg_hdr_t hdr;
   while (took.size() >= at + sizeof hdr) {
      memcpy(&hdr, took.data() + at, sizeof hdr);
      at += sizeof hdr + static_cast<size_t>(hdr.data_len);
      if (hdr.msg_type != IO_NTF && hdr.msg_type != PROFILE_DATA) {
         out.push_back(hdr.msg_type);
      }
   }
   return out;
}

// A stun or close must not wait out the link's budget behind a daemon, yet a
// daemon that is only busy, its socket full or its message late for a
// moment, still gets every message whole: it moves bytes every 300 ms, and
// the link ends with its LI_CLOSE.  One that has stopped moving bytes is
// dropped as a lost daemon, the message never whole.  The host's call
// returns well within the budget either way.
TEST_P(BusyOrStoppedDaemon, GetsTheWholeMessageWhileItMovesBytesAndIsDroppedOnceItStops)
{
   const BusyRow row = GetParam();
   constexpr int kBusyPeriodMs = 300;
   LinkBudget budget(120);
   VMIOF_DiskHandle d = connected();
   ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
   size_t filler = 0;
   const uint32_t persist_id = 4242;
   const uint32_t counter = 9;  // the half of the switch not sent yet
   if (row.under_way == UnderWay::rest_of_message) {
      ASSERT_NO_FATAL_FAILURE(send_half_message(svd, persist_id));
   } else {
      filler = fill_send_side(std::atomic_ref<int32_t>(svd->daemon_sockfd).load());
      ASSERT_GT(filler, 0u);
      if (row.under_way == UnderWay::ack_track_on) {
         ASSERT_TRUE(daemon->send_msg(TRACK_ON));
         ASSERT_TRUE(eventually([&] { return log.contains("sending ACK_TRACK_ON to daemon"); }));
      }
   }
   std::atomic<bool> returned{false};
   std::thread host = close_or_stun(d, row.close, &returned);
   // The daemon moves its next bytes only once the exchange under way may be
   // cut short.
   const bool closing = eventually([&] { return log.contains("closing for business"); });
   EXPECT_TRUE(closing);
   std::string took;
   if (closing && row.busy) {
      if (row.under_way == UnderWay::rest_of_message) {
         std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPeriodMs));
         EXPECT_TRUE(daemon->send(&counter, sizeof counter));
      } else {
         took = daemon->read_slowly(16 * 1024, kBusyPeriodMs, [&] { return returned.load(); });
      }
   }
   const bool ended = host_call_returns(&host, returned, std::chrono::seconds(60));
   EXPECT_TRUE(ended) << row.name << " waits out the link's budget";
   if (!ended) {
      return;
   }
   EXPECT_TRUE(daemon->read_to_end(&took)) << "the filter keeps the link";
   const std::vector<uint32_t> replies = replies_past(took, filler);
   if (row.busy) {
      EXPECT_FALSE(log.contains("send cut short"));
      EXPECT_FALSE(log.contains("recv cut short"));
      EXPECT_FALSE(log.contains("can't send close msg to daemon"));
      switch (row.under_way) {
      case UnderWay::ack_track_on:
         EXPECT_EQ(replies, (std::vector<uint32_t>{ACK_TRACK_ON, LI_CLOSE}));
         break;
      case UnderWay::li_close:
         EXPECT_EQ(replies, std::vector<uint32_t>{LI_CLOSE});
         break;
      case UnderWay::rest_of_message:
         // The switch was read whole: its id is recorded.  Its refusal (the
         // LI is paused) goes out unless the disconnect took the link first.
         EXPECT_EQ(header(d).source_persist_id, persist_id);
         ASSERT_FALSE(replies.empty());
         EXPECT_EQ(replies.back(), static_cast<uint32_t>(LI_CLOSE));
         break;
      }
      return;
   }
   // Dropped as a lost daemon: the message never went whole, nor LI_CLOSE.
   EXPECT_EQ(replies, std::vector<uint32_t>{});
   switch (row.under_way) {
   case UnderWay::ack_track_on:
      EXPECT_TRUE(log.contains("send cut short"));
      break;
   case UnderWay::li_close:
      EXPECT_TRUE(log.contains("can't send close msg to daemon"));
      break;
   case UnderWay::rest_of_message:
      EXPECT_TRUE(log.contains("recv cut short"));
      break;
   }
}

// clang-format off
const BusyRow kBusyRows[] = {
   {"stun_busy_daemon_ack_pending",     UnderWay::ack_track_on,    true,  false},
   {"stun_stopped_daemon_ack_pending",  UnderWay::ack_track_on,    false, false},
   {"close_busy_daemon_close_pending",  UnderWay::li_close,        true,  true},
   {"close_stopped_daemon_close_pending", UnderWay::li_close,      false, true},
   {"stun_busy_daemon_mid_message",     UnderWay::rest_of_message, true,  false},
   {"stun_stopped_daemon_mid_message",  UnderWay::rest_of_message, false, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, BusyOrStoppedDaemon, ::testing::ValuesIn(kBusyRows),
                         [](const ::testing::TestParamInfo<BusyRow> &i) { return std::string(i.param.name); });

} // namespace
} // namespace filtertest
