// Who besides its owner may read or write one of the host's TLS files: its
// mode bits and its POSIX access-control list.  The list is read from the
// file's extended attribute in the kernel's own format, so the daemon needs
// no ACL library.
#ifndef ZU_DAEMON_SSL_FILE_ACCESS_H
#define ZU_DAEMON_SSL_FILE_ACCESS_H

#include <sys/stat.h>

#include <cstddef>

enum zu_file_access_t { ZU_FILE_READ, ZU_FILE_WRITE };

// Whether users other than the owner have `access` to the file open at fd
// (st: its fstat).  With root_group the owning group of a file that root
// owns may have it too.  0 when nobody else has it; 1 when someone does,
// with what grants it in why ("mode 0644, owner 0", "access-control list
// entry for user 1234"); -1 when the access-control list cannot be read,
// with the reason in why.
int zu_file_others_have(int fd, const struct stat &st, zu_file_access_t access, bool root_group,
                        char *why, size_t why_len);

#endif
