// The client handshake with a TLS gateway, and the two offered operations
// about it: logging the gateway's certificate and the host alert of a failed
// handshake.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/debug.h"
#include "daemon/network_openssl/ssl_io.h"
#include "daemon/network_openssl/ssl_sock_bio.h"
#include "host/vmkuser.h"

int zu_ssl_handshake_timeout_s = ZU_SSL_HANDSHAKE_TIMEOUT_S;

namespace {

using Clock = std::chrono::steady_clock;

// What the certificate must name, and the server name sent.  The CG's
// gateway address is the text the resolver connected to, in any form it
// takes: an address (also 127.1 or 2130706433, which inet_pton refuses) is
// checked as the address it stands for and sends no server name; a host name
// is checked and sent without the trailing dot of a fully qualified name.
// Only the subject alternative names count: a certificate that names the
// host in its common name alone does not.
bool ask_for_name(SSL *ssl, const char *gw_name)
{
   std::string name(gw_name);
   if (name.size() > 1 && name.back() == '.') {
      name.pop_back();
   }
   struct addrinfo hints;
   memset(&hints, 0, sizeof hints);
   hints.ai_flags = AI_NUMERICHOST;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo *list = nullptr;
   if (getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
      char text[INET6_ADDRSTRLEN] = {};
      const void *addr = nullptr;
      if (list->ai_family == AF_INET) {
         addr = &reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
      } else if (list->ai_family == AF_INET6) {
         addr = &reinterpret_cast<const sockaddr_in6 *>(list->ai_addr)->sin6_addr;
      }
      const bool ok = addr != nullptr &&
                      inet_ntop(list->ai_family, addr, text, sizeof text) != nullptr &&
                      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), text) == 1;
      freeaddrinfo(list);
      return ok;
   }
   SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                             X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
   return SSL_set1_host(ssl, name.c_str()) == 1 &&
          SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

// How a handshake that did not succeed ended early.
enum class cut { no, timed_out, aborted };

// SSL_connect until it ends, the budget is spent or the abort check (when
// given) answers ZU_XFER_ABORT_NOW, waiting for the socket as the handshake
// asks.  The last SSL_connect result; *err its SSL error, *sys_err the errno
// it left, *why what ended it early.
int connect_within_budget(SSL *ssl, int sock, zu_xfer_abort_fn abort_fn, void *abort_arg,
                          int *err, int *sys_err, cut *why)
{
   const bool checked = abort_fn != nullptr && abort_arg != nullptr;
   const auto deadline = Clock::now() + std::chrono::seconds(zu_ssl_handshake_timeout_s);
   *why = cut::no;
   for (;;) {
      ERR_clear_error();
      errno = 0;
      const int ret = SSL_connect(ssl);
      *sys_err = errno;
      *err = SSL_get_error(ssl, ret);
      short events = 0;
      if (*err == SSL_ERROR_WANT_READ) {
         events = POLLIN;
      } else if (*err == SSL_ERROR_WANT_WRITE) {
         events = POLLOUT;
      }
      if (ret == 1 || events == 0) {
         return ret;
      }
      if (checked && abort_fn(abort_arg) == ZU_XFER_ABORT_NOW) {
         *why = cut::aborted;
         return ret;
      }
      const auto left =
         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
         *why = cut::timed_out;
         return ret;
      }
      struct pollfd pfd = {sock, events, 0};
      const int n =
         poll(&pfd, 1, static_cast<int>(checked ? std::min<long long>(left, ZU_SSL_ABORT_POLL_MS)
                                                : left));
      if (n < 0 && errno != EINTR) {
         return ret;
      }
   }
}

const char *ssl_error_name(int err)
{
   switch (err) {
   case SSL_ERROR_NONE:
      return "SSL_ERROR_NONE";
   case SSL_ERROR_SSL:
      return "SSL_ERROR_SSL";
   case SSL_ERROR_WANT_READ:
      return "SSL_ERROR_WANT_READ";
   case SSL_ERROR_WANT_WRITE:
      return "SSL_ERROR_WANT_WRITE";
   case SSL_ERROR_WANT_X509_LOOKUP:
      return "SSL_ERROR_WANT_X509_LOOKUP";
   case SSL_ERROR_SYSCALL:
      return "SSL_ERROR_SYSCALL";
   case SSL_ERROR_ZERO_RETURN:
      return "SSL_ERROR_ZERO_RETURN";
   case SSL_ERROR_WANT_CONNECT:
      return "SSL_ERROR_WANT_CONNECT";
   case SSL_ERROR_WANT_ACCEPT:
      return "SSL_ERROR_WANT_ACCEPT";
   case SSL_ERROR_WANT_ASYNC:
      return "SSL_ERROR_WANT_ASYNC";
   case SSL_ERROR_WANT_ASYNC_JOB:
      return "SSL_ERROR_WANT_ASYNC_JOB";
   case SSL_ERROR_WANT_CLIENT_HELLO_CB:
      return "SSL_ERROR_WANT_CLIENT_HELLO_CB";
   default:
      return "unknown SSL error";
   }
}

// The failed handshake in words: the SSL error's name, then what the
// verification, OpenSSL's error queue (emptied here) and the socket say.
std::string failure_words(int err, long verify_result, int sys_err, cut why)
{
   std::string reasons;
   auto add = [&reasons](const std::string &reason) {
      reasons += (reasons.empty() ? "" : "; ") + reason;
   };
   if (why == cut::timed_out) {
      add("no answer within " + std::to_string(zu_ssl_handshake_timeout_s) + " s");
   }
   if (verify_result != X509_V_OK) {
      add(X509_verify_cert_error_string(verify_result));
   }
   bool queued = false;
   for (unsigned long e; (e = ERR_get_error()) != 0;) {
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      add(text);
      queued = true;
   }
   // A socket failure leaves nothing in the queue: errno tells, and no errno
   // at all means the stream just ended.
   if (err == SSL_ERROR_SYSCALL && !queued) {
      add(sys_err != 0 ? strerror(sys_err) : "the peer closed the connection during the handshake");
   }
   return std::string(ssl_error_name(err)) + (reasons.empty() ? "" : ": " + reasons);
}

} // namespace

SSL *zu_ssl_client_handshake(SSL_CTX *ctx, int sock, const char *gw_name, const char *cg_id,
                             long *verify_result, zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   *verify_result = X509_V_OK;
   if (ctx == nullptr) {
      ZU_LOG_ERR("cg %s: Unable to create SSL from ssl_ctx %p, ssl_ctx is uninitialized.", cg_id,
                 static_cast<void *>(ctx));
      return nullptr;
   }
   SSL *ssl = SSL_new(ctx);
   if (ssl == nullptr) {
      ZU_LOG_ERR("cg %s: Unable to create SSL from ssl_ctx %p", cg_id, static_cast<void *>(ctx));
      return nullptr;
   }
   // Without a name to check, any certificate the CA store signed would do
   // for any gateway.
   if (gw_name == nullptr || gw_name[0] == '\0' || !ask_for_name(ssl, gw_name)) {
      ZU_LOG_ERR("cg %s: cannot ask for gateway address '%s' in its certificate", cg_id,
                 gw_name != nullptr ? gw_name : "");
      SSL_free(ssl);
      return nullptr;
   }
   BIO *bio = zu_ssl_sock_bio(sock);
   if (bio == nullptr) {
      ZU_LOG_ERR("cg %s: Failed to update fd %d from SSL_set_fd for ssl %p", cg_id, sock,
                 static_cast<void *>(ssl));
      SSL_free(ssl);
      return nullptr;
   }
   SSL_set_bio(ssl, bio, bio);
   ZU_LOG_INFO("cg %s: Before SSL_connect() ssl %p ssl->ctx %p ", cg_id, static_cast<void *>(ssl),
               static_cast<void *>(SSL_get_SSL_CTX(ssl)));

   int err = SSL_ERROR_NONE;
   int sys_err = 0;
   cut why = cut::no;
   const int ret = connect_within_budget(ssl, sock, abort_fn, abort_arg, &err, &sys_err, &why);
   if (ret == 1) {
      ZU_LOG_INFO("cg %s: SSL handshake success, setting up internal ctx %p  SSL->ctx %p SSL %p "
                  "for fd %d",
                  cg_id, static_cast<void *>(ctx), static_cast<void *>(SSL_get_SSL_CTX(ssl)),
                  static_cast<void *>(ssl), sock);
      return ssl;
   }
   if (why == cut::aborted) {
      // Nothing failed: its caller no longer wants the link.
      ZU_LOG_INFO("cg %s: TLS handshake with the gateway given up before it ended", cg_id);
      ERR_clear_error();
      SSL_free(ssl);
      return nullptr;
   }
   *verify_result = SSL_get_verify_result(ssl);
   const std::string words = failure_words(err, *verify_result, sys_err, why);
   ZU_LOG_ERR("cg %s: Failed while performing TLS handshake, SSL_connect err:%d, SSL err:%d, "
              "verify error:%ld (%s)",
              cg_id, ret, err, *verify_result, words.c_str());
   if (why == cut::timed_out) {
      ZU_LOG_ERR("cg %s: TLS handshake with the gateway not done within %d s", cg_id,
                 zu_ssl_handshake_timeout_s);
   }
   SSL_free(ssl);
   return nullptr;
}

void show_certs(SSL *ssl)
{
   X509 *cert = SSL_get1_peer_certificate(ssl);
   if (cert == nullptr) {
      ZU_LOG_INFO("peer NOT authenticated, NO Certificate");
      return;
   }
   char subject[256];
   char issuer[256];
   X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
   X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
   ZU_LOG_INFO("peer authenticated with certificate \n subject %s \n issuer %s \n connected with %s "
               "cipher",
               subject, issuer, SSL_get_cipher_name(ssl));
   X509_free(cert);
}

void zu_raise_ssl_handshake_alert(long verify_error, const char *text, const char *vm_uuid)
{
   VmkuserVobRecord rec;
   memset(&rec, 0, sizeof rec);
   // The record of the filter's alerts: kind 2 (code 3), component "io filter", no link.
   rec.code = 3;
   snprintf(rec.component, sizeof rec.component, "%s", "io filter");
   char message[512];
   snprintf(message, sizeof message, "%s%s for vm_uuid %s. %s",
            "iofilterd unable to perform TLS handshake with GW ", text, vm_uuid,
            X509_verify_cert_error_string(verify_error));
   ZU_LOG_INFO("about to raise the alert %s", message);
   if (VmkuserVob_Notify(&rec, message) == 0) {
      ZU_LOG_INFO("raised alert '%s'", message);
   } else {
      ZU_LOG_ERR("raising alert '%s' failed", message);
   }
}
