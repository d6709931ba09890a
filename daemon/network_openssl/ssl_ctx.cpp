// The TLS client context.
#include "daemon/network_openssl/ssl_ctx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <openssl/pem.h>

#include "common/debug.h"
#include "common/errno_words.h"
#include "common/infra/root.h"
#include "daemon/network_openssl/ssl_file_access.h"

namespace {

// A key protected by a passphrase is refused rather than asked for; *asked
// notes that the key wanted one.
int no_passphrase(char *, int, int, void *asked)
{
   *static_cast<bool *>(asked) = true;
   return 0;
}

// path opened for reading, when users other than its owner have no `access`
// to it (root_group as for zu_file_others_have): the open file, or nullptr
// when it cannot be opened or others have that access (both logged, *refused
// set for the second).  `who` names the file in the lines.  The checked file
// is the one read.
FILE *open_owner_only(const char *path, const char *what, const char *who, zu_file_access_t access,
                      bool root_group, bool *refused)
{
   const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
   struct stat st;
   if (fd < 0 || fstat(fd, &st) != 0) {
      ZU_LOG_ERR("Could not open %s %s of the host. Errno %d (%s)", what, path, errno,
                 zu_errno_words(errno).text);
      if (fd >= 0) {
         close(fd);
      }
      return nullptr;
   }
   char why[128];
   const int others = zu_file_others_have(fd, st, access, root_group, why, sizeof why);
   if (others != 0) {
      const bool read = access == ZU_FILE_READ;
      if (others > 0) {
         ZU_LOG_ERR("%s is %s by other users (%s), not using it; allow only its owner to %s it",
                    who, read ? "readable" : "writable", why, read ? "read" : "write");
      } else {
         ZU_LOG_ERR("%s: %s, not using it", who, why);
      }
      close(fd);
      *refused = true;
      return nullptr;
   }
   FILE *f = fdopen(fd, "r");
   if (f == nullptr) {
      close(fd);
   }
   return f;
}

// The host's private key from path, into ctx: 1, or 0 when it cannot be read
// or is no key, or -1 when users other than its owner can read it (both
// logged).  Nobody but the owner may read it, through its mode or its
// access-control list, except the group of a key that root owns: root
// granting a group (say, the certificate administrators) read access is a
// deliberate choice, while a user's group-readable key is a mistake.
int use_private_key(SSL_CTX *ctx, const char *path)
{
   char who[ZU_HOST_PATH_MAX + 40];
   snprintf(who, sizeof who, "Private key file %s of the host", path);
   bool refused = false;
   FILE *f = open_owner_only(path, "private key file", who, ZU_FILE_READ, true, &refused);
   if (f == nullptr) {
      return refused ? -1 : 0;
   }
   bool asked = false;
   EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, no_passphrase, &asked);
   fclose(f);
   if (pkey == nullptr) {
      if (asked) {
         ZU_LOG_ERR("Private key file %s of the host is protected by a passphrase, not using it; "
                    "store it without one",
                    path);
      }
      return 0;
   }
   const int ret = SSL_CTX_use_PrivateKey(ctx, pkey);
   EVP_PKEY_free(pkey);
   return ret;
}

// The CA store from path into ctx's trust store: the number of certificates
// and revocation lists taken (0 when none), or -1 when users other than its
// owner can write it (logged).  Whoever can add a certificate there can pass
// for any gateway, so not even the group of a store that root owns may.
int use_ca_store(SSL_CTX *ctx, const char *path)
{
   char who[ZU_HOST_PATH_MAX + 40];
   snprintf(who, sizeof who, "Cert store %s", path);
   bool refused = false;
   FILE *f = open_owner_only(path, "cert store", who, ZU_FILE_WRITE, false, &refused);
   if (f == nullptr) {
      return refused ? -1 : 0;
   }
   BIO *bio = BIO_new_fp(f, BIO_CLOSE);
   if (bio == nullptr) {
      fclose(f);
      return 0;
   }
   STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
   BIO_free(bio);
   if (infos == nullptr) {
      return 0;
   }
   X509_STORE *store = SSL_CTX_get_cert_store(ctx);
   int taken = 0;
   bool failed = false;
   for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
      const X509_INFO *info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) {
         failed |= X509_STORE_add_cert(store, info->x509) != 1;
         taken++;
      }
      if (info->crl != nullptr) {
         failed |= X509_STORE_add_crl(store, info->crl) != 1;
         taken++;
      }
   }
   sk_X509_INFO_pop_free(infos, X509_INFO_free);
   return failed ? 0 : taken;
}

} // namespace

SSL_CTX *zu_init_ssl_ctx(void)
{
   // The host's OpenSSL configuration file must not change what the daemon
   // offers to its gateways.
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_NO_LOAD_CONFIG,
                    nullptr);
   SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
   if (ctx == nullptr) {
      ZU_LOG_ERR("Failed to create SSL_CTX");
      return nullptr;
   }
   // The gateways speak TLS 1.2 alone.
   if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
       SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
      ZU_LOG_ERR("Failed to create SSL_CTX");
      SSL_CTX_free(ctx);
      return nullptr;
   }
   SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
   // The link's non-blocking send reports each record the socket took and is
   // resumed later from there, possibly from a buffer that has moved.
   SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   if (set_ssl_ctx(ctx) != 0) {
      ZU_LOG_ERR("Failed to set SSL_CTX");
      SSL_CTX_free(ctx);
      return nullptr;
   }
   return ctx;
}

void zu_free_ssl_ctx(SSL_CTX *ctx)
{
   if (ctx != nullptr) {
      SSL_CTX_free(ctx);
   }
}

int set_ssl_ctx(SSL_CTX *ctx)
{
   int ret = SSL_CTX_set_cipher_list(ctx, ZU_SSL_CIPHERS);
   if (ret != 1) {
      ZU_LOG_ERR("Unable to set default encryption scheme %s, Error is %d", ZU_SSL_CIPHERS, ret);
      return 1;
   }
   ZU_LOG_INFO("Successfully set encryption scheme to %s", ZU_SSL_CIPHERS);
   ret = load_esx_crt_key(ctx);
   if (ret != 0) {
      ZU_LOG_ERR("Error loading crt and key file of ESX");
      return ret;
   }
   if (load_gw_cert(ctx) != 0) {
      return -1;
   }
   SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
   return 0;
}

int load_esx_crt_key(SSL_CTX *ctx)
{
   char crt[ZU_HOST_PATH_MAX];
   char key[ZU_HOST_PATH_MAX];
   zu_host_path(crt, sizeof crt, ZU_SSL_CRT_FILE);
   zu_host_path(key, sizeof key, ZU_SSL_KEY_FILE);
   if (file_access_ok(crt) != 0 || file_access_ok(key) != 0) {
      ZU_LOG_ERR("Could not load crt/key files of ESX. Either %s or %s not present. Errno %d (%s)",
                 crt, key, errno, zu_errno_words(errno).text);
      return -1;
   }
   int ret = SSL_CTX_use_certificate_file(ctx, crt, SSL_FILETYPE_PEM);
   if (ret < 1) {
      ZU_LOG_ERR("Error loading public certificate file %s of ESX. ret %d", crt, ret);
      return -1;
   }
   ret = use_private_key(ctx, key);
   if (ret < 1) {
      ZU_LOG_ERR("Error loading private key file %s of ESX. ret %d", key, ret);
      return -1;
   }
   ret = SSL_CTX_check_private_key(ctx);
   if (ret <= 0) {
      ZU_LOG_ERR("Error checking private key file %s of ESX. ret %d", key, ret);
      return -1;
   }
   return 0;
}

int load_gw_cert(SSL_CTX *ctx)
{
   char ca[ZU_HOST_PATH_MAX];
   zu_host_path(ca, sizeof ca, ZU_SSL_CA_FILE);
   if (file_access_ok(ca) != 0) {
      ZU_LOG_ERR("Could not load cert store, Not able to access %s. Errno %d (%s).", ca, errno,
                 zu_errno_words(errno).text);
      return -1;
   }
   const int taken = use_ca_store(ctx, ca);
   if (taken < 0) {
      return -1;
   }
   if (taken == 0) {
      ZU_LOG_ERR("Could not process cert store file %s. ret %d", ca, 0);
      return -1;
   }
   return 0;
}

int file_access_ok(const char *path)
{
   return access(path, R_OK) == 0 ? 0 : -1;
}
