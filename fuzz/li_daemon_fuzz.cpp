// An LI's side of its link as the daemon reads it: the requests of the
// connection handshake (configuration, pending tasks, connect and its
// acknowledgement), then the control messages of a connected LI, read by the
// CG's worker.  The daemon runs in this process; the LI connects to its LI
// socket as a filter does, sends HELLO_LI and then the input, request by
// request (reading each answer), and makes the CG's segment when the
// connect answer names a key and its acknowledgement a size of at most
// 256 MiB, as a filter makes it.  Everything after the acknowledgement is sent
// as it stands; then the LI closes its end and waits for the daemon to close
// the link and tear the CG down.
//
// The configuration folder holds the per-disk file of disk_id(0) of VM kVm
// (fuzz/support/ids.h) and a task file of that VM, so that the first two
// requests can be served.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/config/cg_text.h"
#include "common/config/todo_file.h"
#include "common/config/vmdk_files.h"
#include "common/network/li_proto.h"
#include "common/shmem/ring.h"
#include "daemon/cg/cg_list.h"
#include "daemon/daemon.h"
#include "fuzz/support/daemon_host.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/ids.h"
#include "fuzz/support/peer_io.h"
#include "fuzz/support/texts.h"

namespace {

constexpr int kWaitMs = 5000;
// A VM of 2 GiB, as the demo's texts give it, has a segment of 204 MiB.
constexpr uint64_t kSegmentMax = 256u << 20;


// The files as the management requests leave them; the daemon removes the
// task file once it has tried the CG's gateway.
void setup()
{
   static std::once_flag once;
   std::call_once(once, [] {
      zufuzz::start_daemon();
      char err[ZU_POLICY_ERR_MAX] = {};
      if (zu_write_cg_config_buf_to_vmdk_config_files(zu_daemon_heap_handle,
                                                      zufuzz::cg_text(1).c_str(), 0, 0, err) !=
          0) {
         fprintf(stderr, "the per-disk file could not be written: %s\n", err);
         abort();
      }
   });
   zu_remove_todofile(zufuzz::kVm);
   if (zu_add_task_todofile(zufuzz::kVm, zufuzz::kCg, "127.0.0.1", TASK_UPDATE_RU_COUNT, 1) != 0) {
      abort();
   }
}

int connect_li()
{
   const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
            zufuzz::host_path(ZU_LI_SOCK_PATH).c_str());
   if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      perror("the LI socket");
      abort();
   }
   return fd;
}

// The segment an LI makes for the key its connect answer names.
int make_segment(int32_t key, uint64_t size)
{
   if (key == -1 || size < sizeof(zu_shm_meta_t) || size > kSegmentMax) {
      return -1;
   }
   const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
   if (id < 0) {
      return -1;
   }
   void *p = shmat(id, nullptr, 0);
   if (p == reinterpret_cast<void *>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return -1;
   }
   zu_shmem_setup_layout(static_cast<zu_shm_meta_t *>(p), size);
   shmdt(p);
   return id;
}

bool daemon_has_cgs()
{
   const zu_uuid_t none = {};
   int index = -1;
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   // Walks the whole list, freeing the CGs torn down meanwhile.
   zu_find_cg_in_list(&none, &none, &index);
   return zu_cg_list != nullptr;
}

// The LI's handshake as the input lays it out; the rest of the input goes
// as it stands.  The segment made, or -1.
int handshake(int fd, const uint8_t *&p, const uint8_t *end)
{
   for (;;) {
      uint32_t word;
      if (end - p < static_cast<ptrdiff_t>(sizeof word)) {
         return -1;
      }
      memcpy(&word, p, sizeof word);
      size_t rec = 0;
      size_t answer = 0;
      switch (word) {
      case ZU_LI_REQ_CONF:
         rec = sizeof(zu_li_conf_req_t);
         answer = sizeof(zu_li_conf_resp_t);
         break;
      case ZU_LI_REQ_PENDING_TASK:
         rec = sizeof(zu_li_pending_task_req_t);
         answer = sizeof(zu_li_pending_task_resp_t);
         break;
      case ZU_LI_REQ_CONNECT:
         rec = sizeof(zu_li_connect_req_t);
         answer = sizeof(zu_li_connect_resp_t);
         break;
      default:
         return -1;
      }
      const size_t n = std::min(sizeof word + rec, static_cast<size_t>(end - p));
      if (!zufuzz::play(fd, p, n, kWaitMs)) {
         p = end;
         return -1;
      }
      p += n;
      if (n < sizeof word + rec) {
         // A request cut short: the daemon gets no more.
         return -1;
      }
      std::string reply(answer, '\0');
      if (!zufuzz::read_exact(fd, reply.data(), answer, kWaitMs)) {
         return -1;
      }
      if (word != ZU_LI_REQ_CONNECT) {
         continue;
      }
      zu_li_connect_resp_t resp;
      memcpy(&resp, reply.data(), sizeof resp);
      zu_li_connect_ack_t ack{};
      memcpy(&ack, p, std::min(sizeof ack, static_cast<size_t>(end - p)));
      return make_segment(resp.shm_key, ack.shm_sz);
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   setup();
   const int fd = connect_li();
   const uint32_t hello = HELLO_LI;
   const uint8_t *p = data;
   const uint8_t *end = data + size;
   int segment = -1;
   if (zufuzz::play(fd, &hello, sizeof hello, kWaitMs)) {
      segment = handshake(fd, p, end);
      zufuzz::play(fd, p, static_cast<size_t>(end - p), kWaitMs);
   }
   shutdown(fd, SHUT_WR);
   if (!zufuzz::read_to_end(fd, kWaitMs)) {
      zufuzz::hang("the daemon kept the link of an LI that had closed");
   }
   close(fd);
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
   while (daemon_has_cgs()) {
      if (std::chrono::steady_clock::now() > deadline) {
         zufuzz::hang("the daemon kept the CG of an LI that had gone");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   if (segment >= 0) {
      shmctl(segment, IPC_RMID, nullptr);
   }
   return 0;
}
