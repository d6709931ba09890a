// The sha256 of a disk's data (its capacity's bytes, as the guest reads them).
#ifndef VMX_CHECKSUM_H
#define VMX_CHECKSUM_H

#include <string>

namespace vmx {

// Reads the disk at path through a handle of its own without the filter, so
// the disk need not be open: "" with the digest in *hex (64 lower-case hex
// digits), or why not.  Writes in flight meanwhile may or may not be seen.
std::string disk_sha256(const std::string &path, std::string *hex);

} // namespace vmx

#endif
