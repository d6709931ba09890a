// The two local listeners and the callback that accepts their connections.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/debug.h"
#include "common/errno_words.h"
#include "common/infra/root.h"
#include "common/network/li_proto.h"
#include "common/network/sock_xfer.h"
#include "common/network/unix_probe.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/daemon.h"
#include "daemon/li/li_conn.h"
#include "include/daemon_cim.h"
#include "include/net_common.h"

namespace {

// Removes a socket file that an earlier run of the daemon left at path, so
// that a restart after a crash can bind the path again.  Only a socket that
// refuses a connection is stale: one that is answered belongs to a running
// daemon and is left alone, as is anything that is not a socket, and bind
// then fails on it.  A refusal alone would not tell a dead daemon from one
// that has closed its sockets and still stops; start holds the root's lock
// by now, which no other daemon of the root can then be holding.
void remove_stale_socket(const struct sockaddr_un &addr)
{
   const char *path = addr.sun_path;
   struct stat st;
   if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return;
   }
   const int err = zu_unix_probe(addr);
   if (err != ECONNREFUSED) {
      if (err == 0) {
         ZU_LOG_ERR("another daemon answers on socket %s, leaving it in place", path);
      } else {
         ZU_LOG_INFO("failed to probe socket file %s, errno is %d (%s), leaving it in place", path,
                     err, zu_errno_words(err).text);
      }
      return;
   }
   if (unlink(path) == 0) {
      ZU_LOG_INFO("removed stale socket file %s", path);
   } else {
      ZU_LOG_INFO("failed to remove stale socket file %s, errno is %d (%s)", path, errno,
                  zu_errno_words(errno).text);
   }
}

// Only the daemon's own user, or root, may manage CGs or pose as an LI.
bool peer_allowed(int fd)
{
   struct ucred cred;
   socklen_t len = sizeof cred;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ZU_LOG_INFO("failed to read the peer credentials of socket %d, errno is %d (%s), closing it",
                  fd, errno, zu_errno_words(errno).text);
      return false;
   }
   if (cred.uid != 0 && cred.uid != geteuid()) {
      ZU_LOG_INFO("refusing connection on socket %d from uid %u (pid %d): not the daemon's user",
                  fd, static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
      return false;
   }
   return true;
}

void *fd_arg(int fd)
{
   return reinterpret_cast<void *>(static_cast<intptr_t>(fd));
}

} // namespace

int zu_daemon_open_network(int cim)
{
   char path[ZU_HOST_PATH_MAX];
   zu_host_path(path, sizeof path, cim != 0 ? ZU_CIM_SOCK_PATH : ZU_LI_SOCK_PATH);

   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      int err = errno;
      ZU_LOG_ERR("failed to create socket, errno is %d (%s)", err, zu_errno_words(err).text);
      return err;
   }

   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   if (strlen(path) >= sizeof addr.sun_path) {
      ZU_LOG_ERR("failed to bind socket, errno is %d (%s)", ENAMETOOLONG,
                 zu_errno_words(ENAMETOOLONG).text);
      close(fd);
      return ENAMETOOLONG;
   }
   memcpy(addr.sun_path, path, strlen(path));
   static_assert(sizeof addr == ZU_LI_SOCK_ADDR_LEN);

   remove_stale_socket(addr);
   if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      int err = errno;
      ZU_LOG_ERR("failed to bind socket, errno is %d (%s)", err, zu_errno_words(err).text);
      close(fd);
      return err;
   }
   // Until listen, a connect to the path is refused: setting the mode here
   // leaves no moment at which another user could connect.
   if (chmod(path, S_IRUSR | S_IWUSR) != 0) {
      int err = errno;
      ZU_LOG_ERR("failed to restrict socket file %s to its owner, errno is %d (%s)", path, err,
                 zu_errno_words(err).text);
      close(fd);
      unlink(path);
      return err;
   }

   if (cim != 0) {
      zu_cim_listener_sock = fd;
   } else {
      zu_li_listener_sock = fd;
   }
   (void)listen(fd, ZU_LI_LISTEN_BACKLOG);
   ZU_LOG_INFO("daemon network open for connections on socket fd %d", fd);
   return 0;
}

int zu_daemon_cim_open_network(void)
{
   return zu_daemon_open_network(1);
}

int zu_daemon_li_open_network(void)
{
   return zu_daemon_open_network(0);
}

void zu_daemon_accept(void *listener)
{
   int lfd = *static_cast<int *>(listener);
   // Non-blocking, so that every later read can be bounded in time.
   int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
   if (fd < 0) {
      ZU_LOG_ERR("ERROR on accept, errno is %d (%s)", errno, zu_errno_words(errno).text);
      return;
   }
   ZU_LOG_DEBUG(195, "accepted connection request, fd %d", fd);

   if (!peer_allowed(fd)) {
      close(fd);
      return;
   }

   uint32_t conn_type = 0;
   if (zu_recv_msg_timeout(fd, &conn_type, sizeof conn_type, 0, zu_daemon_peer_timeout_s,
                           nullptr, nullptr) != ZU_XFER_OK) {
      ZU_LOG_ERR("failed to recv connection type, closing accepted socket %d", fd);
      close(fd);
      return;
   }

   VMIOF_Status st;
   if (conn_type == HELLO_LI) {
      ZU_LOG_INFO("received connection from LI");
      st = VMIOF_WorkQueue(zu_daemon_conn_wg, zu_li_conn_handshake, fd_arg(fd));
   } else if (conn_type == HELLO_CIM) {
      ZU_LOG_INFO("received connection from CIM");
      st = VMIOF_WorkQueue(zu_daemon_cim_wg, zu_process_cim_request, fd_arg(fd));
   } else {
      ZU_LOG_INFO("received unknown connection type %d", static_cast<int>(conn_type));
      close(fd);
      return;
   }
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_INFO("failed to queue the conn req to work-group, status %d", st);
      close(fd);
      return;
   }
   ZU_LOG_DEBUG(195, "queued the connection request");
}
