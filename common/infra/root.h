// One root prefix for every fixed host path of the system.
//
// The system's fixed paths ("/var/run/...", "/tmp/...", "/etc/...",
// "/scratch/log/...") are all built under a root prefix taken from the
// environment variable ZU_ROOT; unset or empty means "/", which leaves every
// path exactly as written.  Tests and demos point ZU_ROOT at a fresh folder so
// that several systems run side by side without touching the real paths.
#ifndef ZU_INFRA_ROOT_H
#define ZU_INFRA_ROOT_H

#include <stddef.h>

// Longest root prefix accepted; buffers that hold rooted paths add this much
// to the room their fixed path needs.
#define ZU_ROOT_MAX 256
// Room for any rooted path of the system.
#define ZU_HOST_PATH_MAX (ZU_ROOT_MAX + 512)

// The current root without a trailing slash ("" for "/").
const char *zu_root(void);

// Replace the root (a null or empty root means "/").  Process-wide and not
// synchronised: set it before the system's threads run.  Returns 0, or -1 when
// the root is longer than ZU_ROOT_MAX (the root is then left unchanged).
int zu_root_set(const char *root);

// out := root + fixed, where fixed is an absolute path.  Returns 0, or -1 when
// the result does not fit in outsz bytes (out then holds an empty string).
int zu_host_path(char *out, size_t outsz, const char *fixed);

#endif
