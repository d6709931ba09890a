/*
 * Generates a short-lived certificate authority and leaf certificates signed by it, and writes
 * their PEM text to files. An Identity owns one key and one certificate: make_ca builds a
 * self-signed P-256 CA, and make_leaf builds an RSA 2048 leaf whose issuer name and authority key
 * id come from the given CA and whose subject alternative names are the given DNS names or IP
 * addresses. Any failed step leaves the Identity without its certificate, and make_leaf returns an
 * empty Identity when the issuer's ok() is false. cert_pem and key_pem give empty text on failure,
 * and write_file stores text with an exact mode.
 */
#include "host/certs/certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace zucerts {

namespace {

// The buffer is sized for the larger IPv6 form; either family counts as an address.
bool is_ip(const std::string &name)
{
   unsigned char addr[sizeof(struct in6_addr)];
   return inet_pton(AF_INET, name.c_str(), addr) == 1 ||
          inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// The context ties the certificate to its issuer so "hash" and "keyid" values can be computed from
// their keys; X509_add_ext copies the extension, so ours is freed in every case.
bool add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
   X509V3_CTX ctx;
   X509V3_set_ctx_nodb(&ctx);
   X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
   X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
   const bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
   X509_EXTENSION_free(ext);
   return ok;
}

// A certificate for key named cn, valid from an hour ago for 30 days, not
// yet signed; the issuer's name is set by the caller.
X509 *new_cert(EVP_PKEY *key, const std::string &cn)
{
   X509 *x = X509_new();
   unsigned char serial[8];
   BIGNUM *bn = nullptr;
   // Each step runs only when all earlier ones succeeded, so one flag carries any failure to a
   // single cleanup.
   bool ok = x != nullptr && RAND_bytes(serial, sizeof serial) == 1;
   // Clearing the top bit keeps the 8-byte big-endian value non-negative.
   serial[0] &= 0x7f;  // a positive serial number
   ok = ok && (bn = BN_bin2bn(serial, sizeof serial, nullptr)) != nullptr &&
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
   BN_free(bn);
   // Version value 2 means X.509 v3, which extensions require.
   ok = ok && X509_set_version(x, 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) != nullptr &&
        X509_set_pubkey(x, key) == 1 &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                   0) == 1;
   if (!ok) {
      X509_free(x);
      return nullptr;
   }
   return x;
}

// The text written into bio when `written`; frees bio.
std::string take_text(BIO *bio, bool written)
{
   std::string out;
   char *data = nullptr;
   if (written) {
      const long n = BIO_get_mem_data(bio, &data);
      // The data pointer points into the BIO's memory, so the text is copied before the BIO is
      // freed.
      out.assign(data, static_cast<size_t>(n));
   }
   BIO_free(bio);
   return out;
}

} // namespace

Identity Identity::make_ca(const std::string &cn)
{
   Identity id;
   id.key_ = EVP_EC_gen("P-256");
   X509 *x = id.key_ != nullptr ? new_cert(id.key_, cn) : nullptr;
   // The CA is its own issuer: its subject becomes the issuer name, its extensions are computed
   // against itself, and it signs with its own key.
   if (x != nullptr && X509_set_issuer_name(x, X509_get_subject_name(x)) == 1 &&
       add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE") &&
       add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign") &&
       add_ext(x, x, NID_subject_key_identifier, "hash") &&
       X509_sign(x, id.key_, EVP_sha256()) > 0) {
      id.cert_ = x;
   } else {
      X509_free(x);
   }
   return id;
}

Identity Identity::make_leaf(const std::string &cn, const Identity &issuer,
                             const std::vector<std::string> &names)
{
   Identity id;
   if (!issuer.ok()) {
      return id;
   }
   id.key_ = EVP_RSA_gen(2048);
   X509 *x = id.key_ != nullptr ? new_cert(id.key_, cn) : nullptr;
   std::string alt;
   for (const std::string &n : names) {
      // A name such as "host" becomes "DNS:host", while a numeric address gets "IP:"; entries are
      // joined with commas.
      alt += (alt.empty() ? "" : ",") + std::string(is_ip(n) ? "IP:" : "DNS:") + n;
   }
   // An empty name list adds no alternative-name extension at all, and the leaf is signed with the
   // issuer's key, not its own.
   if (x != nullptr && X509_set_issuer_name(x, X509_get_subject_name(issuer.cert_)) == 1 &&
       add_ext(x, issuer.cert_, NID_basic_constraints, "critical,CA:FALSE") &&
       add_ext(x, issuer.cert_, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       add_ext(x, issuer.cert_, NID_ext_key_usage, "serverAuth,clientAuth") &&
       add_ext(x, issuer.cert_, NID_authority_key_identifier, "keyid") &&
       (alt.empty() || add_ext(x, issuer.cert_, NID_subject_alt_name, alt)) &&
       X509_sign(x, issuer.key_, EVP_sha256()) > 0) {
      id.cert_ = x;
   } else {
      X509_free(x);
   }
   return id;
}

Identity::Identity(Identity &&other) noexcept
   : key_(std::exchange(other.key_, nullptr)), cert_(std::exchange(other.cert_, nullptr))
{
}

Identity &Identity::operator=(Identity &&other) noexcept
{
   // Without this check a self-assignment would free its own key and certificate before taking
   // them back.
   if (this != &other) {
      EVP_PKEY_free(key_);
      X509_free(cert_);
      key_ = std::exchange(other.key_, nullptr);
      cert_ = std::exchange(other.cert_, nullptr);
   }
   return *this;
}

Identity::~Identity()
{
   EVP_PKEY_free(key_);
   X509_free(cert_);
}

std::string Identity::cert_pem() const
{
   BIO *bio = BIO_new(BIO_s_mem());
   // Empty text when the certificate is missing or PEM writing fails.
   return take_text(bio, bio != nullptr && cert_ != nullptr && PEM_write_bio_X509(bio, cert_) == 1);
}

std::string Identity::key_pem() const
{
   BIO *bio = BIO_new(BIO_s_mem());
   // The null cipher arguments write the private key unencrypted.
   return take_text(bio, bio != nullptr && key_ != nullptr &&
                            PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr,
                                                     nullptr) == 1);
}

std::string write_file(const std::string &path, const std::string &text, mode_t mode)
{
   // Made anew, so that the mode holds also for a file that was there.
   unlink(path.c_str());
   // O_EXCL refuses a path that was created again between the unlink and the open.
   const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
   if (fd < 0) {
      return "cannot create " + path + ": " + strerror(errno);
   }
   size_t done = 0;
   while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      // A zero-byte write is treated as a failure, so the loop cannot spin forever.
      if (n <= 0) {
         const std::string err = "cannot write " + path + ": " + strerror(errno);
         close(fd);
         return err;
      }
      done += static_cast<size_t>(n);
   }
   // The umask may have taken bits away.
   fchmod(fd, mode);
   close(fd);
   // An empty string means success; otherwise it holds the error text.
   return "";
}

} // namespace zucerts
