// The daemon's TLS client context, from certificates and keys made here.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/network_openssl/ssl_ctx.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tests/support/tls_peer.h"

namespace zutest {
namespace {

// Sets the access-control list of the file at path from its short text form,
// "u::rw-,u:4321:r--,g::---,m::r--,o::---" (entries in the kernel's order),
// which also sets the mode's bits.  0, or the errno of the failure (EINVAL
// for a text it does not read).
int set_acl(const std::string &path, const std::string &text)
{
   // The attribute value is built as a byte string: a zero-filled header carrying the ACL version,
   // followed by one fixed-size entry per item of the text, so its size is always the header plus
   // a whole number of entries.
   std::string attr(sizeof(posix_acl_xattr_header), '\0');
   const posix_acl_xattr_header hdr = {POSIX_ACL_XATTR_VERSION};
   memcpy(attr.data(), &hdr, sizeof hdr);
   std::istringstream in(text);
   // Each comma-separated item has the form kind:id:perms, where id may be empty.
   for (std::string item; std::getline(in, item, ',');) {
      const size_t c1 = item.find(':');
      const size_t c2 = item.find(':', c1 + 1);
      // The item needs two colons and exactly three permission characters after the second one,
      // which makes indexing rwx[0..2] below valid. For example, "u:4321:r--" gives c1=1, c2=6 and
      // a size of 10, which is 6+4.
      if (c1 == std::string::npos || c2 == std::string::npos || item.size() != c2 + 4) {
         return EINVAL;
      }
      const std::string kind = item.substr(0, c1);
      const std::string id = item.substr(c1 + 1, c2 - c1 - 1);
      const std::string rwx = item.substr(c2 + 1);
      posix_acl_xattr_entry e = {};
      // An empty id names the owning user or owning group, whose entries carry ACL_UNDEFINED_ID. A
      // number names another user or group.
      if (kind == "u") {
         e.e_tag = id.empty() ? ACL_USER_OBJ : ACL_USER;
      } else if (kind == "g") {
         e.e_tag = id.empty() ? ACL_GROUP_OBJ : ACL_GROUP;
      } else if (kind == "m") {
         e.e_tag = ACL_MASK;
      } else if (kind == "o") {
         e.e_tag = ACL_OTHER;
      } else {
         return EINVAL;
      }
      e.e_id = id.empty() ? static_cast<uint32_t>(ACL_UNDEFINED_ID)
                          : static_cast<uint32_t>(std::stoul(id));
      // Any character other than r, w or x in its place clears that bit, so "-w-" gives write
      // alone.
      e.e_perm = static_cast<uint16_t>((rwx[0] == 'r' ? ACL_READ : 0) |
                                       (rwx[1] == 'w' ? ACL_WRITE : 0) |
                                       (rwx[2] == 'x' ? ACL_EXECUTE : 0));
      // Entries are appended in the order given. The kernel checks that order, so the text must
      // list them as it expects: owner, named users, group, named groups, mask, other.
      attr.append(reinterpret_cast<const char *>(&e), sizeof e);
   }
   // Replacing the access ACL also makes the kernel set the mode's group bits from the mask entry,
   // or from the group entry when there is no mask. ENOTSUP here is how the probe in the last test
   // detects a filesystem without ACLs.
   return setxattr(path.c_str(), "system.posix_acl_access", attr.data(), attr.size(), 0) == 0
             ? 0
             : errno;
}

// The host's private key encrypted with a passphrase, in the PKCS#8 form or
// in the older one with its DEK-Info line.
std::string key_with_passphrase(const Identity &id, bool pkcs8)
{
   BIO *bio = BIO_new(BIO_s_mem());
   // A writable array, because the traditional writer takes the passphrase as unsigned char *.
   char pass[] = "secret";
   // The PKCS#8 writer gets the passphrase as its callback argument with no callback. The
   // traditional writer gets it as bytes with a length.
   const int ok =
      pkcs8 ? PEM_write_bio_PrivateKey(bio, id.key(), EVP_aes_256_cbc(), nullptr, 0, nullptr, pass)
            : PEM_write_bio_PrivateKey_traditional(bio, id.key(), EVP_aes_256_cbc(),
                                                   reinterpret_cast<unsigned char *>(pass),
                                                   static_cast<int>(strlen(pass)), nullptr,
                                                   nullptr);
   std::string out;
   char *data = nullptr;
   // If writing failed, n stays 0 and the result is empty. BIO_get_mem_data points into the BIO,
   // so the bytes are copied before BIO_free.
   const long n = ok == 1 ? BIO_get_mem_data(bio, &data) : 0;
   out.assign(data != nullptr ? data : "", static_cast<size_t>(n));
   BIO_free(bio);
   return out;
}

// Each test gets a fresh temporary root that the daemon's fixed paths resolve into, and a capture
// of the daemon's log lines. WithTlsCerts supplies certs_ with the host, gateway and CA
// identities.
class SslCtxTest : public WithTlsCerts<> {
public:
   std::string path(const char *fixed) const { return root_.host_path(fixed); }
   // Writes the host certificate, the host key with key_mode and a CA store holding the test CA. A
   // failed ASSERT here returns only from this helper, not from the calling test.
   void write_all_files(mode_t key_mode = 0600)
   {
      ASSERT_TRUE(certs_->ok());
      ASSERT_TRUE(install_host_files(root_.path(), certs_->host, {&certs_->ca}, key_mode));
   }
   // Replaces the host key with the key of id, which leaves the certificate and key unmatched when
   // id is not the host.
   void write_key(const Identity &id)
   {
      ASSERT_EQ(zucerts::write_file(path(ZU_SSL_KEY_FILE), id.key_pem(), 0600), "");
   }

   TempRoot root_;
   LogCapture log_;
};

TEST_F(SslCtxTest, AReadyContextIsTls12OnlyAndVerifiesTheGateway)
{
   write_all_files();
   SSL_CTX *ctx = zu_init_ssl_ctx();
   // On failure, the message shows how many log lines the daemon wrote.
   ASSERT_NE(ctx, nullptr) << log_.lines().size();
   EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
   EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
   EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
   // What a connection would offer: the one suite the gateways expect.
   SSL *ssl = SSL_new(ctx);
   ASSERT_NE(ssl, nullptr);
   // The ciphers a connection could actually use, given the context's protocol bounds. Exactly one
   // must remain. The caller owns this stack, hence the free below.
   STACK_OF(SSL_CIPHER) *offered = SSL_get1_supported_ciphers(ssl);
   ASSERT_NE(offered, nullptr);
   ASSERT_EQ(sk_SSL_CIPHER_num(offered), 1);
   EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(offered, 0)), ZU_SSL_CIPHERS);
   sk_SSL_CIPHER_free(offered);
   SSL_free(ssl);
   EXPECT_TRUE(log_.contains("INFO Successfully set encryption scheme to AES256-GCM-SHA384"));
   // Both bits must be set. Moving the write buffer is what lets a send that would block be
   // retried from a copy of the remaining bytes at another address.
   EXPECT_EQ(SSL_CTX_get_mode(ctx) & (SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER),
             SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_RENEGOTIATION, 0u);
   zu_free_ssl_ctx(ctx);
   // Freeing a null context must be accepted.
   zu_free_ssl_ctx(nullptr);
}

TEST_F(SslCtxTest, AMissingOrUnusableFileLeavesNoContext)
{
   struct Case {
      const char *name;
      void (*spoil)(SslCtxTest &);
      const char *line;
   };
   // Each case starts from a full, valid set of files and spoils one thing. The expected line is a
   // fragment of the specific error; the generic "Failed to set SSL_CTX" line is checked for every
   // case.
   const Case cases[] = {
      {"no certificate", [](SslCtxTest &t) { unlink(t.path(ZU_SSL_CRT_FILE).c_str()); },
       "ERR Could not load crt/key files of ESX. Either"},
      {"no key", [](SslCtxTest &t) { unlink(t.path(ZU_SSL_KEY_FILE).c_str()); },
       "ERR Could not load crt/key files of ESX. Either"},
      {"key of another certificate",
       [](SslCtxTest &t) { t.write_key(t.certs_->gateway); },
       "private key file"},
      {"certificate that is no PEM",
       [](SslCtxTest &t) { std::ofstream(t.path(ZU_SSL_CRT_FILE)) << "junk\n"; },
       "ERR Error loading public certificate file"},
      {"no CA store", [](SslCtxTest &t) { unlink(t.path(ZU_SSL_CA_FILE).c_str()); },
       "ERR Could not load cert store, Not able to access"},
      {"CA store that is no PEM",
       [](SslCtxTest &t) { std::ofstream(t.path(ZU_SSL_CA_FILE)) << "junk\n"; },
       "ERR Could not process cert store file"},
      {"key with a passphrase (PKCS#8)",
       [](SslCtxTest &t) {
          // An empty result from write_file means it succeeded. A failed ASSERT returns only from
          // the lambda.
          ASSERT_EQ(zucerts::write_file(t.path(ZU_SSL_KEY_FILE),
                                        key_with_passphrase(t.certs_->host, true), 0600),
                    "");
       },
       "is protected by a passphrase, not using it; store it without one"},
      {"key with a passphrase (DEK-Info)",
       [](SslCtxTest &t) {
          ASSERT_EQ(zucerts::write_file(t.path(ZU_SSL_KEY_FILE),
                                        key_with_passphrase(t.certs_->host, false), 0600),
                    "");
       },
       "is protected by a passphrase, not using it; store it without one"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The log is cleared so that a line left by an earlier case cannot satisfy this one.
      log_.clear();
      write_all_files();
      c.spoil(*this);
      EXPECT_EQ(zu_init_ssl_ctx(), nullptr);
      EXPECT_TRUE(log_.contains(c.line));
      EXPECT_TRUE(log_.contains("ERR Failed to set SSL_CTX"));
   }
}

// The host's private key is refused when users other than its owner can
// read it.  A key root owns may be readable by its group (root chose that
// group); anyone else's may not.
TEST_F(SslCtxTest, AKeyOthersCanReadIsRefused)
{
   struct Case {
      mode_t mode;
      uid_t owner;
      bool used;
   };
   const uid_t me = geteuid();
   std::vector<Case> cases = {
      {0600, me, true}, {0400, me, true}, {0604, me, false}, {0644, me, false},
      {0640, me, me == 0},
   };
   // Only root can hand the key to uid 4321. A key it owns is refused when group-readable and
   // accepted at 0600.
   if (me == 0) {
      cases.push_back({0640, 4321, false});
      cases.push_back({0600, 4321, true});
   }
   for (const Case &c : cases) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + ", owner " + std::to_string(c.owner));
      log_.clear();
      write_all_files(c.mode);
      if (c.owner != me) {
         // Passing -1 as the group leaves the file's group unchanged.
         ASSERT_EQ(chown(path(ZU_SSL_KEY_FILE).c_str(), c.owner, static_cast<gid_t>(-1)), 0);
      }
      SSL_CTX *ctx = zu_init_ssl_ctx();
      EXPECT_EQ(ctx != nullptr, c.used);
      EXPECT_EQ(log_.contains("ERR Private key file " + path(ZU_SSL_KEY_FILE) +
                              " of the host is readable by other users"),
                !c.used);
      // ctx is null whenever the key was refused, which zu_free_ssl_ctx accepts.
      zu_free_ssl_ctx(ctx);
   }
}

// Who besides its owner can reach the key or the CA store, through the mode
// bits or the access-control list: nobody may read the key but its owner
// (and the group of a key root owns), and nobody may write the store but
// its owner, whoever owns it.  Each refusal is one line naming what grants
// the access.
TEST_F(SslCtxTest, AKeyOthersCanReadOrAStoreOthersCanWriteIsRefusedWhateverGrantsIt)
{
   const bool root = geteuid() == 0;
   // The folder of the files on a filesystem with access-control lists:
   // the root's own, or else one under /dev/shm in its place.
   struct Moved {
      std::string dir;
      ~Moved()
      {
         if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
         }
      }
   } moved;
   write_all_files();
   std::string no_acl;
   // The probe grants a named user read access, which is a real ACL entry and not merely mode
   // bits, so success proves the filesystem keeps ACLs.
   const std::string probe = "u::rw-,u:4321:r--,g::r--,m::r--,o::r--";
   if (set_acl(path(ZU_SSL_CA_FILE), probe) == ENOTSUP) {
      char tmpl[] = "/dev/shm/zu-acl-XXXXXX";
      const std::string ssl_dir = path("/etc/vmware/ssl");
      if (mkdtemp(tmpl) != nullptr) {
         moved.dir = tmpl;
         // The ssl folder is replaced by a symlink to the temporary folder. path() then still
         // resolves there, and the files are written anew on the ACL-capable filesystem.
         std::filesystem::remove_all(ssl_dir);
         std::filesystem::create_directory_symlink(moved.dir, ssl_dir);
         write_all_files();
      }
      // A non-empty no_acl both marks the ACL rows as not runnable and gives the reason that is
      // reported for them.
      if (moved.dir.empty() || set_acl(path(ZU_SSL_CA_FILE), probe) != 0) {
         no_acl = "neither " + root_.path() + " nor /dev/shm keeps access-control lists";
      }
   }

   enum Owner { kMe, kRoot, kOther };
   struct Case {
      const char *what;
      const char *file;
      mode_t mode;
      Owner owner;
      std::string acl;   // access-control list, none when empty (it sets the mode bits)
      std::string line;  // the refusal, accepted when empty
   };
   const std::string key = path(ZU_SSL_KEY_FILE);
   const std::string ca = path(ZU_SSL_CA_FILE);
   const std::string key_read =
      "ERR Private key file " + key + " of the host is readable by other users (";
   const std::string ca_write = "ERR Cert store " + ca + " is writable by other users (";
   const std::string allow_read = "), not using it; allow only its owner to read it";
   const std::string allow_write = "), not using it; allow only its owner to write it";
   // When acl is set, mode is ignored and the ACL sets the bits. In "key of another user", m::r--
   // becomes the group bits, u::rw- gives 6 and o::--- gives 0, so the refusal reports mode 0640.
   // In the named-user write case for the store, m::rw- yields 0664 in the same way.
   const Case cases[] = {
      {"key 0600", ZU_SSL_KEY_FILE, 0600, kMe, "", ""},
      {"key of root, a user may read through the list", ZU_SSL_KEY_FILE, 0, kRoot,
       "u::rw-,u:4321:r--,g::---,m::r--,o::---",
       key_read + "access-control list entry for user 4321" + allow_read},
      {"key of root, a named group may read through the list", ZU_SSL_KEY_FILE, 0, kRoot,
       "u::rw-,g::---,g:4322:r--,m::r--,o::---",
       key_read + "access-control list entry for group 4322" + allow_read},
      {"key of root, the mask leaves a user nothing", ZU_SSL_KEY_FILE, 0, kRoot,
       "u::rw-,u:4321:r--,g::---,m::---,o::---", ""},
      {"key of root, its group may read through the list", ZU_SSL_KEY_FILE, 0, kRoot,
       "u::rw-,u:4321:-w-,g::r--,m::rw-,o::---", ""},
      {"key of root, a user may write through the list", ZU_SSL_KEY_FILE, 0, kRoot,
       "u::rw-,u:4321:-w-,g::---,m::-w-,o::---", ""},
      {"key of another user, a user may read through the list", ZU_SSL_KEY_FILE, 0, kOther,
       "u::rw-,u:1234:r--,g::---,m::r--,o::---", key_read + "mode 0640, owner 4321" + allow_read},
      {"store 0644", ZU_SSL_CA_FILE, 0644, kMe, "", ""},
      {"store 0444", ZU_SSL_CA_FILE, 0444, kMe, "", ""},
      {"store 0666", ZU_SSL_CA_FILE, 0666, kMe, "",
       ca_write + "mode 0666, owner " + std::to_string(geteuid()) + allow_write},
      {"store 0646", ZU_SSL_CA_FILE, 0646, kMe, "",
       ca_write + "mode 0646, owner " + std::to_string(geteuid()) + allow_write},
      {"store of root 0664", ZU_SSL_CA_FILE, 0664, kRoot, "",
       ca_write + "mode 0664, owner 0" + allow_write},
      {"store, a user may write through the list", ZU_SSL_CA_FILE, 0, kMe,
       "u::rw-,u:4321:rw-,g::r--,m::rw-,o::r--",
       ca_write + "mode 0664, owner " + std::to_string(geteuid()) + allow_write},
      {"store, a user may read through the list", ZU_SSL_CA_FILE, 0, kMe,
       "u::rw-,u:4321:r--,g::r--,m::r--,o::r--", ""},
   };
   std::vector<std::string> not_run;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Rows that need chown without root, or an ACL without ACL support, are collected rather
      // than failed. Every other row still runs.
      if ((c.owner != kMe && !root) || (!c.acl.empty() && !no_acl.empty())) {
         not_run.push_back(std::string(c.what) + ": " +
                           (!c.acl.empty() && !no_acl.empty() ? no_acl
                                                              : "only root can give a file away"));
         continue;
      }
      log_.clear();
      write_all_files();
      const std::string file = path(c.file);
      // Files are freshly rewritten for each row, so a previous row's ACL or owner does not carry
      // over.
      if (c.acl.empty()) {
         ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
      } else {
         ASSERT_EQ(set_acl(file, c.acl), 0) << c.acl;
      }
      if (c.owner != kMe) {
         // The owner is changed after the mode or ACL is set. Uid 4321 stands for another user.
         ASSERT_EQ(chown(file.c_str(), c.owner == kRoot ? 0 : 4321, static_cast<gid_t>(-1)), 0);
      }
      SSL_CTX *ctx = zu_init_ssl_ctx();
      EXPECT_EQ(ctx != nullptr, c.line.empty());
      if (!c.line.empty()) {
         EXPECT_TRUE(log_.contains(c.line)) << c.line;
         EXPECT_TRUE(log_.contains("ERR Failed to set SSL_CTX"));
      }
      zu_free_ssl_ctx(ctx);
   }
   if (!not_run.empty()) {
      std::string why;
      for (const std::string &n : not_run) {
         why += "\n  " + n;
      }
      // Skipping only after the loop marks the test as skipped, while the rows that did run have
      // still been checked. The message lists each row with its reason.
      GTEST_SKIP() << "rows not run:" << why;
   }
}

TEST_F(SslCtxTest, StartGoesOnWithoutAContext)
{
   // The first pass runs before this test has written any files.
   for (bool files : {false, true}) {
      SCOPED_TRACE(files);
      log_.clear();
      if (files) {
         write_all_files();
      }
      // Startup succeeds even without a context. The global ssl_ctx is set only when the files are
      // usable, and the missing context is reported as a future handshake failure.
      ASSERT_EQ(zu_daemon_start(), 0);
      EXPECT_EQ(ssl_ctx != nullptr, files);
      EXPECT_EQ(log_.contains("ERR Failed to initialize ssl context. Handshake with TLS enabled GW "
                              "will fail in future."),
                !files);
      EXPECT_TRUE(stop_daemon());
      // Stopping the daemon must also free the context and reset the global to null.
      EXPECT_EQ(ssl_ctx, nullptr);
   }
}

} // namespace
} // namespace zutest
