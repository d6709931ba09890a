#include "host/vmx/status.h"

#include <cerrno>
#include <cstring>

namespace vmx {

namespace {

struct Named {
   VMIOF_Status status;
   const char *name;
   const char *meaning;
};

// The statuses vmiof.h gives a meaning of their own; these numbers mean that
// rather than the errno of the same value.
const Named kNamed[] = {
   {VMIOF_FAILURE, "VMIOF_FAILURE", "generic failure"},
   {VMIOF_NO_MEMORY, "VMIOF_NO_MEMORY", "out of memory"},
   {VMIOF_BAD_PARAM, "VMIOF_BAD_PARAM", "bad argument"},
   {VMIOF_ASYNC, "VMIOF_ASYNC", "completes later"},
   {VMIOF_NOT_FOUND, "VMIOF_NOT_FOUND", "not found"},
   {VMIOF_IO_ABORTED, "VMIOF_IO_ABORTED", "I/O aborted"},
   {VMIOF_EXISTS, "VMIOF_EXISTS", "already exists"},
};

} // namespace

std::string status_words(VMIOF_Status st)
{
   const std::string number = "status " + std::to_string(st);
   for (const Named &n : kNamed) {
      if (n.status == st) {
         return number + " (" + n.name + ": " + n.meaning + ")";
      }
   }
   const char *name = st > 0 ? strerrorname_np(st) : nullptr;
   if (name == nullptr) {
      return number;
   }
   return number + " (" + name + ": " + strerror(st) + ")";
}

std::string status_error(const std::string &op, VMIOF_Status st, const std::string &why)
{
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
