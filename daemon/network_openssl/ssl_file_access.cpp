// Who besides its owner may read or write a file.
#include "daemon/network_openssl/ssl_file_access.h"

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/errno_words.h"

namespace {

// The attribute that holds a file's access ACL.
constexpr const char kAclAttr[] = "system.posix_acl_access";

// The ACL's entries granting `want` (ACL_READ or ACL_WRITE) to someone other
// than the owner, as far as the mask lets them: 0 none, 1 one (named in
// why), -1 the list cannot be read.  A file without a list (or on a
// filesystem without them) has only its mode bits.
int acl_grants_others(int fd, const struct stat &st, unsigned want, bool group_ok, char *why,
                      size_t why_len)
{
   std::vector<unsigned char> buf;
   for (;;) {
      const ssize_t len = fgetxattr(fd, kAclAttr, nullptr, 0);
      if (len < 0 && (errno == ENODATA || errno == ENOTSUP)) {
         return 0;
      }
      if (len < 0) {
         snprintf(why, why_len, "its access-control list cannot be read, errno %d (%s)", errno,
                  zu_errno_words(errno).text);
         return -1;
      }
      buf.resize(static_cast<size_t>(len));
      const ssize_t got = fgetxattr(fd, kAclAttr, buf.data(), buf.size());
      if (got >= 0) {
         buf.resize(static_cast<size_t>(got));
         break;
      }
      // ERANGE: the list grew between the two calls.
      if (errno != ERANGE) {
         snprintf(why, why_len, "its access-control list cannot be read, errno %d (%s)", errno,
                  zu_errno_words(errno).text);
         return -1;
      }
   }
   posix_acl_xattr_header hdr = {};
   const size_t n_entries = buf.size() >= sizeof hdr
                               ? (buf.size() - sizeof hdr) / sizeof(posix_acl_xattr_entry)
                               : 0;
   if (buf.size() >= sizeof hdr) {
      memcpy(&hdr, buf.data(), sizeof hdr);
   }
   if (le32toh(hdr.a_version) != POSIX_ACL_XATTR_VERSION ||
       sizeof hdr + n_entries * sizeof(posix_acl_xattr_entry) != buf.size()) {
      snprintf(why, why_len, "its access-control list is not of version %d",
               POSIX_ACL_XATTR_VERSION);
      return -1;
   }
   std::vector<posix_acl_xattr_entry> entries(n_entries);
   if (n_entries != 0) {
      memcpy(entries.data(), buf.data() + sizeof hdr, n_entries * sizeof entries[0]);
   }
   // Named users and groups, and the owning group, get no more than the mask.
   unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
   for (const posix_acl_xattr_entry &e : entries) {
      if (le16toh(e.e_tag) == ACL_MASK) {
         mask = le16toh(e.e_perm);
      }
   }
   for (const posix_acl_xattr_entry &e : entries) {
      const unsigned tag = le16toh(e.e_tag);
      const unsigned perm = le16toh(e.e_perm);
      const unsigned id = le32toh(e.e_id);
      // The owner's own named entry is never consulted: the owner entry matches first.
      if (tag == ACL_USER && id != st.st_uid && (perm & mask & want) != 0) {
         snprintf(why, why_len, "access-control list entry for user %u", id);
         return 1;
      }
      if (tag == ACL_GROUP && (perm & mask & want) != 0) {
         snprintf(why, why_len, "access-control list entry for group %u", id);
         return 1;
      }
      if (tag == ACL_GROUP_OBJ && !group_ok && (perm & mask & want) != 0) {
         snprintf(why, why_len, "access-control list entry for its group %u",
                  static_cast<unsigned>(st.st_gid));
         return 1;
      }
      if (tag == ACL_OTHER && (perm & want) != 0) {
         snprintf(why, why_len, "access-control list entry for other users");
         return 1;
      }
   }
   return 0;
}

} // namespace

int zu_file_others_have(int fd, const struct stat &st, zu_file_access_t access, bool root_group,
                        char *why, size_t why_len)
{
   const bool read = access == ZU_FILE_READ;
   const mode_t group_bit = read ? S_IRGRP : S_IWGRP;
   const mode_t other_bit = read ? S_IROTH : S_IWOTH;
   const bool group_ok = root_group && st.st_uid == 0;
   // With an access-control list the group bits are its mask: the list
   // itself says who of the group class has access.
   if ((st.st_mode & other_bit) != 0 || ((st.st_mode & group_bit) != 0 && !group_ok)) {
      snprintf(why, why_len, "mode %04o, owner %u", static_cast<unsigned>(st.st_mode & 07777),
               static_cast<unsigned>(st.st_uid));
      return 1;
   }
   return acl_grants_others(fd, st, read ? ACL_READ : ACL_WRITE, group_ok, why, why_len);
}
