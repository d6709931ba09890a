// The root folder a fuzz target runs the system under, and small file
// helpers for feeding inputs through files.
#ifndef ZU_FUZZ_FUZZ_ROOT_H
#define ZU_FUZZ_FUZZ_ROOT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zufuzz {

// The target's root: made on first use, a short folder under /tmp (AF_UNIX
// socket paths are built under it) with var/run, etc, tmp, tmp/KJMB (the
// configuration folder, mode 0700) and scratch/log; the system's root and
// ZU_ROOT in the environment (which the provider reads) point at it.  It is
// removed with everything in it when the process exits.
const std::string &root();

// root() + fixed, for an absolute fixed path of the system.
std::string host_path(const std::string &fixed);

// Replaces the file at path with the bytes (mode 0600).  False when it could
// not be written whole.
bool put_file(const std::string &path, const void *data, size_t size);
bool put_file(const std::string &path, const std::string &bytes);

// The whole file, empty when it cannot be read.
std::string file_text(const std::string &path);

} // namespace zufuzz

#endif
