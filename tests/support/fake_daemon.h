// The daemon's end of the LI socket for the filter's tests: it listens on the
// rooted "/var/run/qorinsockli" of the test's root, accepts the filter's
// connections one at a time and reads and writes the link's words, records
// and messages byte for byte.  Every wait is bounded; the sockets close and
// the socket file goes with the object.
#ifndef ZU_TEST_FAKE_DAEMON_H
#define ZU_TEST_FAKE_DAEMON_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zutest {

class FakeDaemon {
public:
   // Listens on the current root's LI socket path.
   FakeDaemon();
   ~FakeDaemon();
   FakeDaemon(const FakeDaemon &) = delete;
   FakeDaemon &operator=(const FakeDaemon &) = delete;

   bool listening() const { return listen_fd_ >= 0; }

   // Waits for the next connection, which becomes the current one (the
   // previous one stays open until the object goes); whether one came.
   bool accept(int timeout_ms = 5000);
   int conn() const { return conn_fd_; }
   void close_conn();

   // Up to len bytes: fewer when the filter closes its end or timeout_ms
   // passes first.
   std::string read(size_t len, int timeout_ms = 5000);
   template <typename T>
   bool read_rec(T *out, int timeout_ms = 5000)
   {
      const std::string b = read(sizeof *out, timeout_ms);
      if (b.size() != sizeof *out) {
         return false;
      }
      memcpy(out, b.data(), sizeof *out);
      return true;
   }
   uint32_t read_word(int timeout_ms = 5000);  // UINT32_MAX when none came

   bool send(const void *bytes, size_t len);
   template <typename T>
   bool send_rec(const T &rec)
   {
      return send(&rec, sizeof rec);
   }
   // A control message: header {type, data_len} and the payload; data_len
   // defaults to the payload's length.
   bool send_msg(uint32_t type, const void *payload = nullptr, size_t len = 0, uint64_t data_len = UINT64_MAX);
   // The next control message's type and payload; false when none came.
   bool read_msg(uint32_t *type, std::string *payload = nullptr, int timeout_ms = 5000);

   // True when the filter closes its end within timeout_ms without sending
   // anything more.
   bool ends(int timeout_ms = 5000);
   // True when the filter closes its end within timeout_ms, whatever it sent
   // before (read and dropped unseen).
   bool ends_after_unread(int timeout_ms = 5000);
   // The same, with what it sent before appended to *got.
   bool read_to_end(std::string *got, int timeout_ms = 5000);

   // A daemon busy elsewhere: every period_ms it takes up to `piece` bytes
   // of what the filter sent, until stop() holds or the filter closes its
   // end (the first piece after a period).  What it took.
   std::string read_slowly(size_t piece, int period_ms, const std::function<bool()> &stop);

private:
   std::string path_;
   int listen_fd_ = -1;
   int conn_fd_ = -1;
   std::vector<int> old_fds_;
};

} // namespace zutest

#endif
