// The one-shot run: the workload on every disk, then stun and close, then
// what was written.
#ifndef VMX_ONESHOT_H
#define VMX_ONESHOT_H

#include "host/vmx/options.h"

namespace vmx {

class Vm;

// The disks are open and the guest runs on them.  Prints the summary lines
// and returns the exit status: 0 when every step and every write succeeded.
int run_oneshot(Vm &vm, const Options &options);

} // namespace vmx

#endif
