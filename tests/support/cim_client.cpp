/*
 * Builds the fixed-size management records and runs one whole exchange over an AF_UNIX stream
 * socket. cim_call connects through cim_connect and writes the HELLO_CIM word, the request record
 * and the payload through send_bytes. It then gathers every byte through read_until_eof under one
 * deadline and, after closing the socket, cuts those bytes into CG records and the final response.
 * The record builders zero each record first, so unset fields and text tails are zero.
 */
#include "tests/support/cim_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "include/net_common.h"

namespace zutest {

namespace {

// Copies at most size bytes and leaves zeros after a shorter text; a text of size bytes or more
// fills the field with no terminating zero (size 4, "abcdef" gives "abcd").
void set_text(char *field, size_t size, const std::string &text)
{
   memset(field, 0, size);
   memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

} // namespace

cim_handshake_msg_t cim_request(uint32_t type, const std::string &vm_uuid,
                                const std::string &cgid, const std::string &vm_name)
{
   cim_handshake_msg_t req;
   memset(&req, 0, sizeof req);
   req.msg_type = type;
   set_text(req.vm_instance_uuid, sizeof req.vm_instance_uuid, vm_uuid);
   set_text(req.cgid, sizeof req.cgid, cgid);
   set_text(req.vm_name, sizeof req.vm_name, vm_name);
   return req;
}

cim_resp_msg_t cim_response(uint32_t code, const std::string &message)
{
   cim_resp_msg_t resp;
   memset(&resp, 0, sizeof resp);
   resp.response_code = code;
   // Passing one byte less keeps the last byte of message zero, so CimAnswer::message(), which
   // reads it as a C string, stops inside the field even for a long text.
   set_text(resp.message, sizeof resp.message - 1, message);
   return resp;
}

int cim_connect(const std::string &path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   // The path must leave room for the terminating zero that the memset put there; a path of sizeof
   // sun_path bytes or more is refused rather than cut.
   if (path.size() >= sizeof addr.sun_path) {
      close(fd);
      return -1;
   }
   memcpy(addr.sun_path, path.data(), path.size());
   if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

bool send_bytes(int fd, const void *bytes, size_t len)
{
   const char *p = static_cast<const char *>(bytes);
   while (len > 0) {
      // MSG_NOSIGNAL makes a write to a peer that has closed fail with EPIPE, returning false,
      // instead of raising SIGPIPE in the test process.
      ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A send of zero bytes also counts as failure, so the loop cannot spin without progress.
      if (n <= 0) {
         return false;
      }
      p += n;
      len -= static_cast<size_t>(n);
   }
   return true;
}

std::string read_until_eof(int fd, int timeout_ms, bool *closed)
{
   using clock = std::chrono::steady_clock;
   auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
   std::string out;
   char buf[65536];
   if (closed != nullptr) {
      *closed = false;
   }
   for (;;) {
      // The time left is recomputed each round, so EINTR retries and many partial reads all share
      // the one deadline; a timeout_ms of 0 or less returns "" at once with *closed false.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
         return out;
      }
      struct pollfd pfd = {fd, POLLIN, 0};
      int r = poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         return out;
      }
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // recv gives 0 at the end of stream; an error other than EINTR also ends the read and is
      // reported as closed.
      if (n <= 0) {
         if (closed != nullptr) {
            *closed = true;
         }
         return out;
      }
      out.append(buf, static_cast<size_t>(n));
   }
}

CimAnswer cim_call(const std::string &path, const cim_handshake_msg_t &req,
                   const std::string &payload, int timeout_ms)
{
   CimAnswer answer;
   int fd = cim_connect(path);
   if (fd < 0) {
      return answer;
   }
   uint32_t hello = HELLO_CIM;
   // The && chain stops at the first failed write, and then nothing is read: raw stays empty and
   // the parse below finds nothing.
   answer.connected = send_bytes(fd, &hello, sizeof hello) && send_bytes(fd, &req, sizeof req) &&
                      send_bytes(fd, payload.data(), payload.size());
   if (answer.connected) {
      answer.raw = read_until_eof(fd, timeout_ms, &answer.closed);
   }
   close(fd);

   size_t pos = 0;
   const std::string &raw = answer.raw;
   // Each CIM_CG_INFO response must be followed by one cim_cg_info_t; the first other code is the
   // final response, and well_formed holds only if it ends the bytes exactly. Two CG pairs then
   // one final response give two infos and well_formed true; bytes cut inside a record, or ending
   // without a non-CG response, leave it false.
   while (raw.size() - pos >= sizeof(cim_resp_msg_t)) {
      cim_resp_msg_t resp;
      memcpy(&resp, raw.data() + pos, sizeof resp);
      pos += sizeof resp;
      if (resp.response_code != CIM_CG_INFO) {
         answer.final_resp = resp;
         answer.well_formed = pos == raw.size();
         break;
      }
      if (raw.size() - pos < sizeof(cim_cg_info_t)) {
         break;
      }
      cim_cg_info_t info;
      memcpy(&info, raw.data() + pos, sizeof info);
      pos += sizeof info;
      answer.infos.push_back(info);
   }
   return answer;
}

CimAnswer cim_call_with_payload(const std::string &path, cim_handshake_msg_t req,
                                const std::string &payload, int timeout_ms)
{
   // req is taken by value, so setting the length here leaves the caller's record unchanged.
   req.payload_length = payload.size();
   return cim_call(path, req, payload, timeout_ms);
}

} // namespace zutest
