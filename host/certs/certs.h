// Certificates made in memory with OpenSSL, for the demo and the tests: a
// certificate authority and the certificates it signs, written as PEM files
// where the daemon and the gateway peer read them.
#ifndef ZU_HOST_CERTS_H
#define ZU_HOST_CERTS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zucerts {

// A private key and its certificate.
class Identity {
public:
   // A self-signed certificate authority named cn (an EC key: quick to make).
   static Identity make_ca(const std::string &cn);
   // A certificate named cn, signed by issuer, whose subject alternative
   // names are `names` (each an IP address or a DNS name).  Its key is RSA:
   // the one cipher suite the daemon offers carries the key exchange in RSA.
   static Identity make_leaf(const std::string &cn, const Identity &issuer,
                             const std::vector<std::string> &names = {});

   Identity(Identity &&other) noexcept;
   Identity &operator=(Identity &&other) noexcept;
   Identity(const Identity &) = delete;
   Identity &operator=(const Identity &) = delete;
   ~Identity();

   // Whether key and certificate were made.
   bool ok() const { return key_ != nullptr && cert_ != nullptr; }
   EVP_PKEY *key() const { return key_; }
   X509 *cert() const { return cert_; }
   // PEM texts ("" when not ok()).
   std::string cert_pem() const;
   std::string key_pem() const;

private:
   Identity() = default;
   EVP_PKEY *key_ = nullptr;
   X509 *cert_ = nullptr;
};

// Writes text to path (replacing it) with the mode: "" or what failed.
std::string write_file(const std::string &path, const std::string &text, mode_t mode);

} // namespace zucerts

#endif
