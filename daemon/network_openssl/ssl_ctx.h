// The daemon's one TLS client context for gateways that ask for TLS: TLS 1.2
// only, the cipher list the gateways expect, the host's certificate and key,
// and verification of the gateway's certificate chain against the host's CA
// store.
#ifndef ZU_DAEMON_SSL_CTX_H
#define ZU_DAEMON_SSL_CTX_H

#include <openssl/ssl.h>

// Fixed host paths, rooted (common/infra/root.h).
#define ZU_SSL_CRT_FILE "/etc/vmware/ssl/rui.crt"
#define ZU_SSL_KEY_FILE "/etc/vmware/ssl/rui.key"
#define ZU_SSL_CA_FILE "/etc/vmware/ssl/castore.pem"
#define ZU_SSL_CIPHERS "AES256-GCM-SHA384"

// A ready context, or null (logged) when any file is missing or unusable.
SSL_CTX *zu_init_ssl_ctx(void);
// Frees a context; null is allowed.
void zu_free_ssl_ctx(SSL_CTX *ctx);

// The steps of zu_init_ssl_ctx.  set_ssl_ctx: 0, or non-zero on failure.
int set_ssl_ctx(SSL_CTX *ctx);
// Host certificate and key: 0 or -1.
int load_esx_crt_key(SSL_CTX *ctx);
// CA store: 0 or -1.
int load_gw_cert(SSL_CTX *ctx);
// 0 when the file exists and is readable, else -1.
int file_access_ok(const char *path);

#endif
