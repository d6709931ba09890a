/*
 * Computes a disk's SHA-256 by reading it directly through its own host disk handle, not through
 * the filter. disk_sha256 checks the path first, opens the disk, and feeds its bytes into an
 * OpenSSL digest one chunk at a time. It then frees the handle and writes the digest out as
 * lower-case hex. A failure at any step stops the rest, and the reason is returned instead of the
 * digest.
 */
#include "host/vmx/checksum.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "host/vmiof_host.h"
#include "host/vmx/disk.h"
#include "host/vmx/status.h"

namespace vmx {

namespace {

// Each read covers at most 1 MiB (1 << 20 bytes). For example, a 2.5 MiB disk is read as 1 MiB, 1
// MiB, then 0.5 MiB.
constexpr uint64_t kChunk = 1u << 20;

// Lets unique_ptr free the digest context on every return path, early errors included.
struct DigestFree {
   void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

std::string disk_sha256(const std::string &path, std::string *hex)
{
   // A non-empty answer from disk_missing is returned as is, before any handle is opened.
   if (std::string err = disk_missing(path); !err.empty()) {
      return err;
   }
   VMIOF_DiskHandle disk = nullptr;
   VMIOF_Status st = vmiofHostDiskNew(path.c_str(), 0, nullptr, &disk);
   if (st != VMIOF_SUCCESS) {
      return "cannot open " + path + " " + disk_refusal(st);
   }
   std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
   std::string err;
   // If the digest cannot be set up, err is set here and the read loop below never runs, because
   // the loop only continues while err is empty.
   if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      err = "sha256 is not available";
   }
   // A capacity of 0 skips the loop, so the answer is the digest of empty input.
   const uint64_t capacity = vmiofHostDiskCapacity(disk);
   std::vector<uint8_t> buf(kChunk);
   for (uint64_t off = 0; err.empty() && off < capacity; off += kChunk) {
      const uint64_t len = capacity - off < kChunk ? capacity - off : kChunk;
      st = vmiofHostGuestRead(disk, buf.data(), len, off);
      if (st != VMIOF_SUCCESS) {
         err = "reading " + path + " failed with " + status_words(st);
      } else if (EVP_DigestUpdate(ctx.get(), buf.data(), len) != 1) {
         err = "sha256 failed";
      }
   }
   // The handle is freed before the result is checked, so it is released on the error paths too.
   vmiofHostDiskFree(disk);
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int md_len = 0;
   if (err.empty() && EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) {
      err = "sha256 failed";
   }
   if (!err.empty()) {
      return err;
   }
   static const char digits[] = "0123456789abcdef";
   hex->clear();
   // Each byte becomes two digits, high nibble first: 0x3a gives "3a", so SHA-256's 32 bytes
   // become 64 characters.
   for (unsigned int i = 0; i < md_len; i++) {
      hex->push_back(digits[md[i] >> 4]);
      hex->push_back(digits[md[i] & 15]);
   }
   return "";
}

} // namespace vmx
