// The host's statuses in vmx's answers, with their names.
#ifndef VMX_STATUS_H
#define VMX_STATUS_H

#include <string>

#include "host/vmiof.h"

namespace vmx {

// "status N (NAME: what it means)": the stand-in's name for the statuses it
// gives itself, the errno's name and text for any other ("status 27 (EFBIG:
// File too large)"); "status N (unknown status)" for a number that is
// neither.
std::string status_words(VMIOF_Status st);

// "OP failed with status N (...)", and ": why" when why is not empty.
std::string status_error(const std::string &op, VMIOF_Status st, const std::string &why = "");

// The error of the host's attach, open or detach, why being vmiofHostOpWhy:
// status_error's, but for the host's refusal of a disk another process
// holds, named for what it means there ("status 11 (EWOULDBLOCK: held by
// another process)"), not as the errno's "try again" that 11 from the filter
// means.
std::string op_error(const std::string &op, VMIOF_Status st, const std::string &why);

} // namespace vmx

#endif
