// What every client of the daemon's local sockets shares: the first word it
// writes, and the plain socket loops.
//
// The provider has its own build of the functions below (it links neither the
// common library nor the framework), so this header and its source,
// common/network/net_common.cpp, use nothing but the C library and log
// nothing.
#ifndef ZU_NET_COMMON_H
#define ZU_NET_COMMON_H

#include <stdint.h>
#include <sys/types.h>

// Results of the socket transfers.  They are the Linux values of EAGAIN and
// EPIPE, and callers compare with either.
#define ZU_XFER_OK    0
#define ZU_XFER_AGAIN 11  // budget spent, or would block before anything moved
#define ZU_XFER_GONE  32  // peer gone, aborted, or another error

// The first u32 that any client writes on a daemon socket.
typedef enum zu_client_conn_type {
   HELLO_LI = 0,            // a filter instance opens the LI link
   HELLO_CIM = 1,           // the management provider
   HELLO_RELEASE_SEND = 2,  // declared only: nobody sends it, the daemon refuses it
} zu_client_conn_type_t;

// One write(2) of at most len bytes.  On a socket it never raises SIGPIPE: a
// peer that has gone shows as -1 with errno EPIPE, as on any other error.
ssize_t zu_sock_write(int fd, const void *buf, size_t len);

// Writes buf without waiting: sent := bytes written so far (also on failure).
// 0 all written (or len_to_send <= 0); ZU_XFER_AGAIN the socket would block;
// ZU_XFER_GONE any other error.  Interrupted writes are retried at once.
int zu_noblock_send_msg(int sockfd, const void *buf, int32_t len_to_send, int32_t *sent);

// Writes until len_to_write bytes are out, sleeping 1 ms whenever the
// descriptor would block; any other failure, an interruption included, ends
// the loop.  Returns the count written (0 for len_to_write <= 0): compare it
// with the length asked for.
int32_t write_all(int fd, const void *buf, int32_t len_to_write);

// Reads until len_to_read bytes are in, sleeping 1 ms whenever the descriptor
// would block; end of stream or any other failure ends the loop.  Returns the
// count read (0 for len_to_read <= 0).
int32_t read_all(int fd, void *buf, int32_t len_to_read);

// Adds O_NONBLOCK to the descriptor's status flags.  0, or the negative result
// of the fcntl call that failed.
int zu_set_socket_nonblocking(int sock_fd);

#endif
