/*
 * vmiof_host.h -- the host-program side of the framework stand-in.
 *
 * The host programs (iofilterd, the VM process, the management client) and the
 * tests use these calls to configure the framework and to drive the plug-ins.
 * The plug-ins never include this header.
 */
#ifndef VMIOF_HOST_H
#define VMIOF_HOST_H

#include "host/vmiof.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where VMIOF_Log lines go: appended to path (null: no file) and, when
 * alsoStderr is non-zero, copied to stderr.  Also read at load from
 * VMIOF_LOG_FILE and VMIOF_LOG_STDERR. */
void vmiofHostSetLogFile(const char *path, int alsoStderr);

/* Every logged line (with its level) is also handed to sink, when set. */
typedef void (*vmiofHostLogSink)(void *ctx, int level, const char *line);
void vmiofHostSetLogSink(vmiofHostLogSink sink, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* VMIOF_HOST_H */
