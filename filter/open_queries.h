// Two small queries a disk open makes: which kind of process runs the filter,
// and how many sidecars the disk has.
#ifndef ZU_FILTER_OPEN_QUERIES_H
#define ZU_FILTER_OPEN_QUERIES_H

#include "host/vmiof.h"

// Results of zu_get_open_proc_context.
#define ZU_PROC_IOFILTERD 0  // the host's I/O-filter daemon
#define ZU_PROC_VMX 1        // a virtual machine's process: the only one that replicates
#define ZU_PROC_OTHER 2

// The kind of the process, from the final component of the name it was
// started under: a name beginning with "iofilterd" is the daemon, one
// beginning with "vmx" a virtual machine, any other name neither.
int zu_get_open_proc_context(void);

// The same test on a given invocation name.
int zu_proc_context_of(const char *invocation_name);

// Make zu_get_open_proc_context judge this name instead of the process's own
// (null: the process's own again).  For host programs and tests, whose
// processes are not called "vmx"; the text must outlive its use.
void zu_set_open_proc_name(const char *invocation_name);

// Sidecars the disk has, 0 to 5: keys 1, 2, ... are opened (and closed at
// once) until the first that does not open.  Sidecars are created from key 1
// upward, so a disk has keys 1..n without gaps.
int zu_nscars_present(VMIOF_DiskHandle disk);

#endif
