// Reading commands, one a line, and answering each on standard output.
#ifndef VMX_COMMAND_LOOP_H
#define VMX_COMMAND_LOOP_H

#include "host/vmx/commands.h"

namespace vmx {

// Runs the commands read from fd until quit, the end of the input, or stop_fd
// turning readable (a stop signal; the command running then ends first).
void command_loop(Session &session, int fd, int stop_fd);

} // namespace vmx

#endif
