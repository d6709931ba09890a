/*
 * Builds the error texts vmx answers with. status_words names a status, and status_error wraps
 * that as an operation's failure. op_error gives a host refusal with EWOULDBLOCK its own wording.
 */
#include "host/vmx/status.h"

#include <cerrno>

#include "host/vmiof_status_words.h"

namespace vmx {

std::string status_words(VMIOF_Status st)
{
   return "status " + std::to_string(st) + " (" + vmiof_status_words(st).text + ")";
}

std::string status_error(const std::string &op, VMIOF_Status st, const std::string &why)
{
   // The ": why" suffix appears only when why is non-empty.
   return op + " failed with " + status_words(st) + (why.empty() ? "" : ": " + why);
}

std::string op_error(const std::string &op, VMIOF_Status st, const std::string &why)
{
   // The host says why only when it refused the call itself.
   if (st == EWOULDBLOCK && !why.empty()) {
      return op + " failed with status " + std::to_string(st) +
             " (EWOULDBLOCK: held by another process): " + why;
   }
   return status_error(op, st, why);
}

} // namespace vmx
