// The daemon's side of a disk's LI link as the filter reads it: the answers
// of the connection handshake (configuration, pending tasks, connect), then
// the daemon's control messages, read by the poll callback of the connected
// disk.  A real disk of the framework stand-in is opened for business in
// this process (its sidecars as attach made them, so the filter asks for
// its configuration); the daemon is played on the root's LI socket.  It
// answers each request of the filter with the next record of the input (of
// the size the protocol fixes), reads the filter's acknowledgement of the
// connect answer, then sends the rest of the input as it stands and closes.
// A segment key in the connect answer other than -1 is replaced by a fresh
// key of the target's root, so that the filter's segment never meets
// another's; the segment is removed after the disk closes.  Until the disk
// has closed, the daemon closes every later connection at once, as a daemon
// that refuses it: none is left waiting for an answer.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/network/li_proto.h"
#include "common/shmem/segment.h"
#include "fuzz/support/filter_host.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/peer_io.h"
#include "host/vmiof_host.h"

namespace {

constexpr int kWaitMs = 5000;
constexpr uint32_t kMaxVmMemoryMb = 2560;  // a ring of 256 MiB, the least

int listener()
{
   static const int fd = [] {
      zufuzz::root();
      const int made = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
               zufuzz::host_path(ZU_LI_SOCK_PATH).c_str());
      if (made < 0 || bind(made, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          listen(made, 8) != 0) {
         perror("the LI socket");
         abort();
      }
      return made;
   }();
   return fd;
}

struct Script {
   const uint8_t *p;
   const uint8_t *end;
   key_t key;  // the key handed to the filter, -1 for none
   std::mutex mu;
   std::condition_variable cv;
   bool played = false;  // the scripted connection has ended
};

// Sends the next `len` bytes of the script (fewer at its end); false when
// the script ran out or the filter went away.
bool answer(int fd, Script &s, size_t len)
{
   const size_t n = std::min(len, static_cast<size_t>(s.end - s.p));
   const bool ok = zufuzz::play(fd, s.p, n, kWaitMs);
   s.p += n;
   return ok && n == len;
}

// The configuration answer, its VM memory kept to what gives the ring its
// least size: the filter makes its ring a tenth of the VM's memory, up to
// 2 GiB, and populates it when it makes it, so a large memory would make
// every input cost gigabytes and outgrow the run's memory limit.  The ring's
// size is not what this target reads.
bool answer_conf(int fd, Script &s)
{
   zu_li_conf_resp_t resp;
   const size_t n = std::min(sizeof resp, static_cast<size_t>(s.end - s.p));
   memcpy(&resp, s.p, n);
   s.p += n;
   if (n == sizeof resp) {
      const uint32_t memory = resp.conf.memory;  // a packed record: no reference into it
      resp.conf.memory = memory < kMaxVmMemoryMb ? memory : kMaxVmMemoryMb;
   }
   return zufuzz::play(fd, &resp, n, kWaitMs) && n == sizeof resp;
}

void refuse_later_connections(int cancel)
{
   for (;;) {
      struct pollfd pfd = {cancel, POLLIN, 0};
      if (poll(&pfd, 1, 0) > 0) {
         return;
      }
      const int fd = zufuzz::accept_within(listener(), kWaitMs, cancel);
      if (fd >= 0) {
         close(fd);
      }
   }
}

void play_session(int fd, Script *s);

void daemon_side(int cancel, Script *s)
{
   const int fd = zufuzz::accept_within(listener(), kWaitMs, cancel);
   if (fd >= 0) {
      play_session(fd, s);
   }
   {
      std::lock_guard<std::mutex> lock(s->mu);
      s->played = true;
      s->cv.notify_all();
   }
   refuse_later_connections(cancel);
}

void play_session(int fd, Script *s)
{
   uint32_t word = 0;
   bool on = zufuzz::read_exact(fd, &word, sizeof word, kWaitMs) && word == HELLO_LI;
   while (on && zufuzz::read_exact(fd, &word, sizeof word, kWaitMs)) {
      if (word == ZU_LI_REQ_CONF) {
         zu_li_conf_req_t req;
         on = zufuzz::read_exact(fd, &req, sizeof req, kWaitMs) && answer_conf(fd, *s);
      } else if (word == ZU_LI_REQ_PENDING_TASK) {
         zu_li_pending_task_req_t req;
         on = zufuzz::read_exact(fd, &req, sizeof req, kWaitMs) &&
              answer(fd, *s, sizeof(zu_li_pending_task_resp_t));
      } else if (word == ZU_LI_REQ_CONNECT) {
         std::string req(sizeof(zu_li_connect_req_t), '\0');
         zu_li_connect_resp_t resp{};
         if (zufuzz::read_exact(fd, req.data(), req.size(), kWaitMs) &&
             static_cast<size_t>(s->end - s->p) >= sizeof resp) {
            memcpy(&resp, s->p, sizeof resp);
            s->p += sizeof resp;
            if (resp.shm_key != -1) {
               s->key = zu_get_shared_mem_key("/tmp/");
               resp.shm_key = s->key;
            }
            zu_li_connect_ack_t ack;
            if (zufuzz::play(fd, &resp, sizeof resp, kWaitMs) &&
                zufuzz::read_exact(fd, &ack, sizeof ack, kWaitMs)) {
               zufuzz::play(fd, s->p, static_cast<size_t>(s->end - s->p), kWaitMs);
            }
         }
         break;
      } else {
         break;
      }
   }
   shutdown(fd, SHUT_WR);
   zufuzz::read_to_end(fd, kWaitMs);
   close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   zufuzz::FilterDisk &d = zufuzz::filter_disk();
   listener();
   zufuzz::restore_sidecars(d);
   Script s;
   s.p = data;
   s.end = data + size;
   s.key = -1;
   int cancel[2];
   zufuzz::stream_pair(cancel);
   std::thread daemon(daemon_side, cancel[0], &s);
   if (vmiofHostOpOpen(d.disk, 0) == 0) {
      vmiofHostOpUnstun(d.disk);
      std::unique_lock<std::mutex> lock(s.mu);
      s.cv.wait(lock, [&] { return s.played; });
      lock.unlock();
      vmiofHostOpClose(d.disk);
   }
   (void)!write(cancel[1], "x", 1);
   daemon.join();
   close(cancel[0]);
   close(cancel[1]);
   if (s.key != -1) {
      const int id = shmget(s.key, 0, 0);
      if (id >= 0) {
         shmctl(id, IPC_RMID, nullptr);
      }
   }
   return 0;
}
