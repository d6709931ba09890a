// A management request as the daemon's request server reads it: the
// request record and its payload (the CG text, unit list or gateway
// address), dispatched to its handler with the daemon started, and the
// answer written back.  VM kVm (fuzz/support/ids.h) has a CG of two units
// in the daemon's list (no LI connected), made afresh for every input, so
// that requests for a running CG are served too.  The input is what the provider
// sends after its connection word; the answer is read and dropped.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "daemon/cim_api/cim_api.h"
#include "fuzz/support/daemon_host.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/peer_io.h"

namespace {

// The configuration folder as a fresh root has it: empty.
void empty_conf_folder()
{
   std::error_code ec;
   for (const auto &e : std::filesystem::directory_iterator(zufuzz::host_path("/tmp/KJMB"), ec)) {
      std::filesystem::remove_all(e.path(), ec);
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   zufuzz::start_daemon();
   zufuzz::listed_cg(2);
   int fds[2];
   zufuzz::stream_pair(fds);
   fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
   // The whole request is on the socket before the server reads it: the
   // socket's buffer holds the largest input the runs allow.
   if (!zufuzz::play(fds[1], data, size, 5000)) {
      zufuzz::hang("the request could not be written");
   }
   shutdown(fds[1], SHUT_WR);
   zu_process_cim_request(reinterpret_cast<void *>(static_cast<intptr_t>(fds[0])));
   if (!zufuzz::read_to_end(fds[1], 5000)) {
      zufuzz::hang("the server kept the connection open");
   }
   close(fds[1]);
   zufuzz::end_listed_cgs();
   empty_conf_folder();
   return 0;
}
