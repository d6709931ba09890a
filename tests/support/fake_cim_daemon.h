// A stand-in for the daemon's management socket, for the provider's tests:
// it listens where the daemon would, reads each request as the daemon does
// (HELLO_CIM, the record, the announced payload), records it, sends back
// whatever the test scripts, shuts its end down for writing and waits for
// the client to close.  Connections are served one at a time, each wait
// bounded.  It can also misbehave as a stopped daemon does: answer nothing
// or half a record and fall silent, read nothing, or accept nothing with
// its listen queue full.  A silent connection is held until the client
// closes it or the daemon is destroyed.
#ifndef ZU_TEST_FAKE_CIM_DAEMON_H
#define ZU_TEST_FAKE_CIM_DAEMON_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/daemon_cim.h"

namespace zutest {

class FakeCimDaemon {
public:
   struct Request {
      uint32_t hello = 0;
      cim_handshake_msg_t record{};
      std::string payload;
      bool complete = false;  // the word, the record and the whole payload arrived
   };
   // The bytes sent back for a complete request.
   using Responder = std::function<std::string(const Request &)>;

   // Listens on path (an AF_UNIX stream socket).  Without a responder every
   // request is answered with success and an empty message.
   explicit FakeCimDaemon(const std::string &path, Responder responder = nullptr);
   ~FakeCimDaemon();
   FakeCimDaemon(const FakeCimDaemon &) = delete;
   FakeCimDaemon &operator=(const FakeCimDaemon &) = delete;

   bool listening() const { return listen_fd_ >= 0; }
   void set_responder(Responder responder);
   // From now on each connection is closed as soon as it is accepted.
   void set_close_at_once(bool on);
   // From now on the responder's bytes (none, half a record...) are followed
   // by silence instead of the end of the stream.
   void set_silent_after_reply(bool on);
   // From now on an accepted connection is held without reading anything:
   // the client's writes stop once the socket's buffers are full.
   void set_reads_nothing(bool on);
   // From now on nothing is accepted, and the listen queue is filled, so
   // that a connect finds no room.  False when the queue could not be
   // filled.
   bool stop_accepting();

   // Connections accepted and finished so far.
   int served() const;
   // Requests read so far (complete or not).
   std::vector<Request> requests() const;
   // Waits until `n` connections are finished.
   bool wait_served(int n, int timeout_ms = 5000) const;

private:
   void run();
   void serve(int fd);
   // Holds fd until the client closes it or the daemon stops, dropping what
   // arrives unless read_nothing.
   void hold_silent(int fd, bool read_nothing);

   std::string path_;
   int listen_fd_ = -1;
   // Wakes the thread: to stop (stopping_), or to stop accepting.
   int stop_pipe_[2] = {-1, -1};
   std::thread thread_;
   mutable std::mutex mu_;
   mutable std::condition_variable cv_;
   Responder responder_;
   bool close_at_once_ = false;
   bool silent_after_reply_ = false;
   bool reads_nothing_ = false;
   bool accepting_ = true;
   bool accept_paused_ = false;  // the thread has seen accepting_ false
   bool stopping_ = false;
   std::vector<int> queue_fillers_;  // connections that fill the listen queue
   int served_ = 0;
   std::vector<Request> requests_;
};

// The bytes of a response record.
std::string response_bytes(uint32_t code, const std::string &message, uint64_t payload_length = 0);
// The bytes of one CG record with the CIM_CG_INFO response ahead of it.
std::string cg_info_bytes(const cim_cg_info_t &info);

} // namespace zutest

#endif
