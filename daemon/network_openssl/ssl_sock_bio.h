// The BIO a gateway link's TLS session reads and writes its socket through.
#ifndef ZU_DAEMON_SSL_SOCK_BIO_H
#define ZU_DAEMON_SSL_SOCK_BIO_H

#include <openssl/bio.h>

// A BIO over the connected socket fd, which it never closes; null when
// OpenSSL cannot make one.  Writing to a socket whose peer has gone fails with
// EPIPE instead of raising SIGPIPE.
BIO *zu_ssl_sock_bio(int fd);

#endif
