// Internals of the framework stand-in shared by its source files.
#ifndef VMIOF_INTERNAL_H
#define VMIOF_INTERNAL_H

#include "host/vmiof.h"

// What the host passes as a library entry's first argument: the query
// callback fills in the class record the library registers.
struct VMIOF_InitContext {
   const VMIOF_DiskFilterClass *filterClass = nullptr;
   const VMIOF_DaemonClass *daemonClass = nullptr;
};

#endif
